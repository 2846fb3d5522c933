#pragma once
// Does the loopback of the default output still carry sound while the output is muted? A quiet 18 kHz
// tone is played into it while its loopback is recorded, and the tone's power is measured against two
// neighbouring frequencies.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

inline constexpr float k_selftest_tone_hz = 18'000.0f;
inline constexpr float k_selftest_amplitude = 0.0056f;

// Power of `frequency` in `samples` (single precision); 0 for no samples.
float goertzel_power(std::span<const float> samples, std::uint32_t rate, float frequency);

// The verdict on a mono recording at `rate`: false below 100 ms of samples, else the 18 kHz power
// above the floor and twenty times the mean of the 16.5 and 19.5 kHz powers.
bool self_test_verdict(std::span<const float> recording, std::uint32_t rate);

struct SelfTestRecording {
    std::mutex mutex;
    std::condition_variable arrived;  // told after each block
    std::vector<float> samples;  // mono
    unsigned channels = 1;
};
// Loopback callback: appends the mean of each frame (the last one may be short).
void self_test_capture_on_data(SelfTestRecording& rec, std::span<const float> data);

struct SelfTestTone {
    unsigned channels = 1;
    std::uint64_t frame = 0;
    std::uint64_t end = 0;  // rate × 3 / 10
    std::uint32_t rate = 48'000;
};
// Output callback: the tone on every channel for the first 0.3 s, then silence.
void self_test_tone_on_data(SelfTestTone& tone, std::span<float> buffer);

// Runs the test on the current default output (which the caller has muted). Errors: "no_output",
// "format <name>", or the device layer's text.
Result<bool> mute_self_test(platform::AudioDevices& devices);

}  // namespace velorn::app::link::media::audio
