#pragma once
// System sound capture: the loopback of the default output, cut into 10 ms stereo frames at 48 kHz,
// on the thread "link-audio-cap". The thread follows the default output (checked every 500 ms) and
// rebuilds a stream that failed; the first build's outcome is the start's.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/link/media/audio/convert.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

inline constexpr const char* k_audio_capture_failed = "audio_capture_failed";

// Called on the capture thread when the default output changed to another device, before the
// capture moves there (the local mute of the new device goes here); a failure is logged only.
using DefaultChangedHook = std::function<Result<void>(const platform::AudioDevice&)>;

class SystemAudioCapturer {
public:
    explicit SystemAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, DefaultChangedHook on_change = {});
    ~SystemAudioCapturer();
    SystemAudioCapturer(const SystemAudioCapturer&) = delete;
    SystemAudioCapturer& operator=(const SystemAudioCapturer&) = delete;

    struct Running {
        std::shared_ptr<BoundedQueue<bool>> stop;
        NamedThread thread;
    };
    struct Slot {
        std::mutex mutex;
        std::optional<Running> capture;
    };

private:
    friend class CaptureHandle;
    friend Result<class CaptureHandle> loopback_capture_start(SystemAudioCapturer&, std::shared_ptr<FrameQueue>);
    friend void loopback_capture_stop(SystemAudioCapturer&);
    std::shared_ptr<platform::AudioDevices> m_devices;
    DefaultChangedHook m_on_change;
    std::shared_ptr<Slot> m_slot = std::make_shared<Slot>();
};

// What a start answers; dropping it stops nothing.
class CaptureHandle {
public:
    explicit CaptureHandle(std::shared_ptr<SystemAudioCapturer::Slot> slot) : m_slot(std::move(slot)) {}
    // Stops the capture in the slot and waits for its thread.
    void stop();

private:
    std::shared_ptr<SystemAudioCapturer::Slot> m_slot;
};

// Replaces any running capture. Blocks up to about 5 s. Errors: "audio_capture_failed" with the
// detail "no_output", "format <name>", "timeout", or the device layer's text.
Result<CaptureHandle> loopback_capture_start(SystemAudioCapturer& c, std::shared_ptr<FrameQueue> frames);
void loopback_capture_stop(SystemAudioCapturer& c);

}  // namespace velorn::app::link::media::audio
