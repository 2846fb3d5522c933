#pragma once
// System sound capture: the loopback of the default output, cut into 10 ms stereo frames at 48 kHz,
// on the thread "link-audio-cap". The thread follows the default output (told by the server's change
// events, and checked every 500 ms) and rebuilds a stream that failed; the first build's outcome is
// the start's. With a local mute set up, the start silences the output locally first (journalled in
// the data folder) and the stop puts the user's setup back.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/link/audio/restore_session.hpp"
#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/local_mute.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"

namespace velorn::app::link::media::audio {

inline constexpr const char* k_audio_capture_failed = "audio_capture_failed";

// Called on the capture thread when the default output changed to another device, before the
// capture moves there (the local mute of the new device goes here); a failure is logged only.
using DefaultChangedHook = std::function<Result<void>(const platform::AudioDevice&)>;

// The local mute of a capture: the routing controls, and the folder of the restore journal and the
// self-test answers.
struct CaptureMuteSetup {
    std::shared_ptr<platform::AudioRouting> routing;
    std::filesystem::path folder;
};

class SystemAudioCapturer {
public:
    explicit SystemAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, DefaultChangedHook on_change = {});
    SystemAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, CaptureMuteSetup mute);
    ~SystemAudioCapturer();
    SystemAudioCapturer(const SystemAudioCapturer&) = delete;
    SystemAudioCapturer& operator=(const SystemAudioCapturer&) = delete;

    struct Running {
        std::shared_ptr<BoundedQueue<bool>> stop;
        NamedThread thread;
        std::shared_ptr<link::audio::RestoreSession> session;  // none without a local mute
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
    std::optional<CaptureMuteSetup> m_mute;
    std::shared_ptr<Slot> m_slot = std::make_shared<Slot>();
};

// What a start answers; dropping it stops nothing.
class CaptureHandle {
public:
    explicit CaptureHandle(std::shared_ptr<SystemAudioCapturer::Slot> slot, std::optional<LocalMutePath> route = {})
        : m_slot(std::move(slot)), m_route(std::move(route)) {}
    // Stops the capture in the slot, waits for its thread and puts back what the local mute changed;
    // the restore failures are logged.
    void stop();
    // How the start silenced the output; none without a local mute.
    const std::optional<LocalMutePath>& route() const { return m_route; }

private:
    std::shared_ptr<SystemAudioCapturer::Slot> m_slot;
    std::optional<LocalMutePath> m_route;
};

// Replaces any running capture. Blocks up to about 5 s (plus a self-test). Errors: "audio_capture_failed"
// with the detail "no_output", "format <name>", "timeout", "journal: <text>", or the device layer's
// text; the local mute's errors. What was journalled is put back before an error is returned.
Result<CaptureHandle> loopback_capture_start(SystemAudioCapturer& c, std::shared_ptr<FrameQueue> frames);
void loopback_capture_stop(SystemAudioCapturer& c);

}  // namespace velorn::app::link::media::audio
