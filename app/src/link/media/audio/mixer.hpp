#pragma once
// The one stereo mixer of received link audio: a source per 64-bit key, each with its own jitter
// buffer, volume and on/off ramp, mixed and soft-clipped into the device block. One lock, taken only
// inside these operations; the mix holds it for one block and allocates nothing once warmed up.

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "app/src/link/media/audio/jitter.hpp"

namespace velorn::app::link::media::audio {

struct MixerSource {
    JitterBuffer jitter;
    std::vector<float> scratch;
    float volume = 1.0f;
    float gain = 0.0f;
    bool enabled = true;
};

struct AudioMixer {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, MixerSource> sources;
};

// A volume that is not a finite number counts as 0; every volume is kept within 0..2.
float audio_volume_sanitize(float volume);
// Soft clip above 0.9 in magnitude; never beyond 1.0, and a NaN becomes silence.
float audio_soft_clip(float x);

void audio_mixer_open_source(AudioMixer& m, std::uint64_t key, std::uint32_t target_ms, float volume, bool enabled);
void audio_mixer_close_source(AudioMixer& m, std::uint64_t key);
bool audio_mixer_is_empty(AudioMixer& m);
void audio_mixer_feed(AudioMixer& m, std::uint64_t key, std::span<const float> samples, std::uint32_t channels);
// `out.size()` interleaved stereo samples.
void audio_mixer_mix(AudioMixer& m, std::span<float> out);
void audio_mixer_set_volume(AudioMixer& m, std::uint64_t key, float volume);
void audio_mixer_set_enabled(AudioMixer& m, std::uint64_t key, bool on);
void audio_mixer_note_late(AudioMixer& m, std::uint64_t key);

}  // namespace velorn::app::link::media::audio
