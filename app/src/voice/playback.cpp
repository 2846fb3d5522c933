#include "app/src/voice/playback.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::voice {

VoicePlayback::VoicePlayback(std::shared_ptr<VoiceAudioState> audio, std::uint16_t channels, std::uint32_t rate)
    : m_audio(std::move(audio)), m_channels(channels), m_resampler{0.0, 48000.0 / static_cast<double>(rate)},
      m_rate(rate) {
    m_mix.reserve(8192);
    m_out.reserve(8192);
}

void VoicePlayback::mix_members(std::size_t need) {
    m_mix.assign(need, 0.0f);
    if (m_audio->deafened.load()) return;
    const std::lock_guard lock(m_audio->members_lock);
    for (auto& [id, member] : m_audio->members) {
        if (!member.playing) {
            if (member.queue.size() < k_voice_prebuffer) continue;
            member.playing = true;
        }
        for (std::size_t i = 0; i < need; ++i) {
            if (member.queue.empty()) {
                member.playing = false;
                break;
            }
            m_mix[i] += member.queue.front() * member.gain;
            member.queue.pop_front();
        }
    }
}

void VoicePlayback::on_block(std::span<float> block) {
    if (m_channels == 0) return;
    const std::size_t frames = (block.size() + m_channels - 1) / m_channels;
    // Take from the queues only what the device block needs, carrying any surplus of the conversion.
    while (m_out.size() < frames) {
        const std::size_t missing = frames - m_out.size();
        if (m_rate == 48000) {
            mix_members(missing);
            m_out.insert(m_out.end(), m_mix.begin(), m_mix.end());
        } else if (!(m_resampler.step > 0.0 && std::isfinite(m_resampler.step))) {
            m_out.resize(frames, 0.0f);  // a rate the converter cannot serve plays silence
        } else {
            // inputs up to the position of the last output wanted
            const auto need = static_cast<std::size_t>(
                std::floor(m_resampler.pos + static_cast<double>(missing - 1) * m_resampler.step)) + 1;
            mix_members(need);
            voice_resample(m_resampler, m_mix, m_out);
        }
    }
    for (std::size_t k = 0; k < frames; ++k) {
        const float v = std::isnan(m_out[k]) ? 0.0f : std::clamp(m_out[k], -1.0f, 1.0f);
        for (std::size_t c = k * m_channels; c < block.size() && c < (k + 1) * m_channels; ++c) block[c] = v;
    }
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(frames));
}

}  // namespace velorn::app::voice
