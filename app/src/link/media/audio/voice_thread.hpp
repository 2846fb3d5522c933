#pragma once
// The voice rooms' device thread ("voice-audio"): picks the microphone and the speakers, opens one
// input and one output stream with the voice rooms' own data handlers, reports once whether that
// worked, and keeps both streams until told to stop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/audio/frame_queue.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

// With no wanted name the default; else the first device of that exact name, else the default.
std::optional<platform::AudioDevice> audio_pick_device(const std::optional<std::string>& wanted,
                                                       const std::vector<platform::AudioDevice>& devices,
                                                       const std::optional<platform::AudioDevice>& fallback);

// None on success, else the text of the first failing step.
using VoiceReply = BoundedQueue<std::optional<std::string>>;
// Any message, or closing it, stops the thread.
using VoiceStop = BoundedQueue<bool>;

struct VoiceAudioRequest {
    std::optional<std::string> input_name;
    std::optional<std::string> output_name;
    // The voice rooms' data handlers for the device's configuration, and their error handlers.
    std::function<platform::AudioInputHandler(const platform::AudioStreamConfig&)> make_input;
    std::function<platform::AudioOutputHandler(const platform::AudioStreamConfig&)> make_output;
    platform::AudioErrorHandler input_error;
    platform::AudioErrorHandler output_error;
};

// The thread's body. `devices` must outlive it.
void voice_audio_thread(platform::AudioDevices& devices, VoiceAudioRequest req, std::shared_ptr<VoiceReply> reply,
                        std::shared_ptr<VoiceStop> stop);

// Starts the body on the thread "voice-audio"; the caller owns the thread.
Result<NamedThread> voice_audio_start(platform::AudioDevices& devices, VoiceAudioRequest req,
                                      std::shared_ptr<VoiceReply> reply, std::shared_ptr<VoiceStop> stop);

}  // namespace velorn::app::link::media::audio
