#pragma once
// The output stream that plays the link audio mix on the default output device, and its data handler:
// 48 kHz stereo from the mixer, converted to the stream's rate and channel count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/mixer.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

inline constexpr const char* k_audio_no_output_device = "audio_no_output_device";

struct OutputHandlerState {
    OutputHandlerState(std::shared_ptr<AudioMixer> mixer, unsigned device_channels, std::uint32_t device_rate);
    std::vector<float> pending;  // stereo at the device rate, not yet played
    std::vector<float> mix_block;
    std::vector<float> converted;
    RateConverter rate;
    std::vector<float> device_block;
    std::shared_ptr<AudioMixer> mixer;
    unsigned device_channels;
    std::uint32_t device_rate;
};

// Fills the whole float device buffer; never waits (no source gives silence).
void audio_output_on_data(OutputHandlerState& st, std::span<float> buffer);

// Device sample conversions for devices that take integers.
std::int32_t float_to_i32(float x);
std::int16_t float_to_i16(float x);
std::uint16_t float_to_u16(float x);

// Opens and starts the output on the current default output device; the stream's failures set
// `failed`. Errors: "audio_no_output_device" with the detail "none", "format <name>", the device
// layer's text, or "the device associated with the stream is no longer available" for a failed start.
Result<std::unique_ptr<platform::AudioStream>> audio_output_open(platform::AudioDevices& devices,
                                                                 std::shared_ptr<AudioMixer> mixer,
                                                                 std::shared_ptr<std::atomic<bool>> failed);
// The default output device's name, or the same errors as the open's first steps.
Result<std::string> audio_output_probe(platform::AudioDevices& devices);

}  // namespace velorn::app::link::media::audio
