#pragma once
// The local microphone for the targets: its input stream held on the thread "link-mic-cap", started
// with a bounded wait for the stream's answer. The frames go into the given queue, which is closed
// when the capture ends (stopped, or the stream failed).

#include <expected>
#include <memory>

#include "app/src/link/media/audio/mic_capture.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::mic {

namespace cr = core::link::caps_registry;

// Releasing it stops the stream and joins the thread.
class MicCapture {
  public:
    MicCapture(std::shared_ptr<media::audio::MicStop> stop, NamedThread thread)
        : m_stop(std::move(stop)), m_thread(std::move(thread)) {}
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

  private:
    std::shared_ptr<media::audio::MicStop> m_stop;
    NamedThread m_thread;
};

// Blocking, at most `wait` (5 s in the application). Refusals: unsupported "mic_no_input_device" with
// "detail" (the device layer's text, "none", "format <name>", or "timeout").
std::expected<std::unique_ptr<MicCapture>, cr::Cap> mic_capture_start(
    std::shared_ptr<platform::AudioDevices> devices, std::shared_ptr<media::audio::FrameQueue> frames,
    media::audio::MicSourcePick pick, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace velorn::app::link::mic
