#pragma once
// The local microphone, lent to a linked peer: an input stream on the default recording device cut
// into 10 ms mono frames at 48 kHz, held open on the thread "link-mic-cap" until told to stop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/link/media/audio/convert.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

inline constexpr const char* k_mic_no_input_device = "mic_no_input_device";

using MicCaptureStream = std::unique_ptr<platform::AudioStream>;

// Which input is recorded: the default, unless `avoid` says it is one of this program's own (a peer's
// voice presented here must not go back out); then `instead` while the server still has it.
struct MicSourcePick {
    std::function<bool(const std::string& id)> avoid;
    std::function<std::optional<std::string>()> instead;
};

// Errors: "mic_no_input_device" with "none" or "format <name>"; any other failure is the device
// layer's error unchanged, for the microphone service to turn into its capability state.
Result<MicCaptureStream> mic_capture_open(platform::AudioDevices& devices, std::shared_ptr<FrameQueue> frames,
                                          platform::AudioErrorHandler on_error, const MicSourcePick& pick = {});

using MicReport = BoundedQueue<Result<void>>;
using MicStop = BoundedQueue<bool>;

// The thread body: opens, reports once, holds the stream until a stop message or a closed stop queue.
void mic_capture_thread_body(platform::AudioDevices& devices, std::shared_ptr<FrameQueue> frames,
                             std::shared_ptr<MicReport> report, std::shared_ptr<MicStop> stop,
                             platform::AudioErrorHandler on_error, MicSourcePick pick = {});

}  // namespace velorn::app::link::media::audio
