// Mixer of the received link audio sources.

#include "app/src/link/media/audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "app/src/link/media/audio/convert.hpp"

namespace velorn::app::link::media::audio {

namespace {
constexpr float k_ramp_step = 1.0f / 1440.0f;
}

float audio_volume_sanitize(float volume) {
    if (!std::isfinite(volume)) return 0.0f;
    return std::clamp(volume, 0.0f, 2.0f);
}

float audio_soft_clip(float x) {
    if (std::isnan(x)) return 0.0f;
    const float a = std::fabs(x);
    if (a <= 0.9f) return x;
    const float y = 0.9f + 0.1f * std::tanh((a - 0.9f) / 0.1f);
    return x < 0.0f ? -y : y;
}

void audio_mixer_open_source(AudioMixer& m, std::uint64_t key, std::uint32_t target_ms, float volume, bool enabled) {
    const std::uint64_t wanted = 48ull * target_ms;
    const auto target = static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 480, 0xffff'ffffull));
    const auto max_target = static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 5760, 0xffff'ffffull));
    MixerSource src{JitterBuffer(2, target, target, max_target), {}, audio_volume_sanitize(volume),
                    enabled ? 1.0f : 0.0f, enabled};
    std::lock_guard lock(m.mutex);
    m.sources.insert_or_assign(key, std::move(src));
}

void audio_mixer_close_source(AudioMixer& m, std::uint64_t key) {
    std::lock_guard lock(m.mutex);
    m.sources.erase(key);
}

bool audio_mixer_is_empty(AudioMixer& m) {
    std::lock_guard lock(m.mutex);
    return m.sources.empty();
}

void audio_mixer_feed(AudioMixer& m, std::uint64_t key, std::span<const float> samples, std::uint32_t channels) {
    std::vector<float> mapped;
    if (channels != 2) {
        samples_remap_channels(samples, channels, 2, mapped);
        samples = mapped;
    }
    std::lock_guard lock(m.mutex);
    const auto it = m.sources.find(key);
    if (it != m.sources.end()) jitter_push(it->second.jitter, samples);
}

void audio_mixer_mix(AudioMixer& m, std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    const std::size_t frames = out.size() / 2;
    std::lock_guard lock(m.mutex);
    for (auto& [key, src] : m.sources) {
        src.scratch.resize(out.size(), 0.0f);
        const bool had_audio = jitter_pull(src.jitter, std::span<float>(src.scratch.data(), out.size()));
        const float target = src.enabled ? 1.0f : 0.0f;
        if (!had_audio && src.gain == target) continue;
        for (std::size_t k = 0; k < frames; ++k) {
            if (src.gain < target)
                src.gain = std::min(src.gain + k_ramp_step, 1.0f);
            else if (src.gain > target)
                src.gain = std::max(src.gain - k_ramp_step, 0.0f);
            const float mul = src.gain * src.volume;
            out[2 * k] += src.scratch[2 * k] * mul;
            out[2 * k + 1] += src.scratch[2 * k + 1] * mul;
        }
        if (!src.enabled && src.gain == 0.0f) jitter_reset(src.jitter);
    }
    for (float& x : out) x = audio_soft_clip(x);
}

void audio_mixer_set_volume(AudioMixer& m, std::uint64_t key, float volume) {
    std::lock_guard lock(m.mutex);
    const auto it = m.sources.find(key);
    if (it != m.sources.end()) it->second.volume = audio_volume_sanitize(volume);
}

void audio_mixer_set_enabled(AudioMixer& m, std::uint64_t key, bool on) {
    std::lock_guard lock(m.mutex);
    const auto it = m.sources.find(key);
    if (it != m.sources.end()) it->second.enabled = on;
}

void audio_mixer_note_late(AudioMixer& m, std::uint64_t key) {
    std::lock_guard lock(m.mutex);
    const auto it = m.sources.find(key);
    if (it != m.sources.end()) jitter_note_late(it->second.jitter);
}

}  // namespace velorn::app::link::media::audio
