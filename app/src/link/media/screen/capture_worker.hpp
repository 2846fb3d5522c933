#pragma once
// The capture of one monitor for a viewer: a thread ("link-cap-<label>") that waits for the monitor's
// changes, converts its picture to NV12 and hands it to the monitor's video track (paced by
// FramePacer; a monitor whose size changes goes on at its new size), and reports the pointer to the
// link's CursorState. Starting waits at most 8 s for the
// capture to open; a capture that ends with a failure reports it through `on_status`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/link/media/screen/cursor_state.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/media_tx/media_sender.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

namespace cr = core::link::caps_registry;

// A capture ended with a failure: (monitor id, why). Called on the capture's thread.
using CaptureStatusFn = std::function<void(const std::string&, const cr::Cap&)>;

inline constexpr std::chrono::seconds k_capture_start_limit{8};
// A still screen's picture goes out again this often: the viewer tells a sender that stopped (or is
// gone) from a screen that did not change by its pictures stopping.
inline constexpr std::chrono::milliseconds k_still_refresh{1000};

struct CaptureStart {
    std::uint32_t fps = 60;           // 1 ... 59 as given; 0 and 60 up mean 60
    std::uint32_t bitrate_kbps = 0;   // the track's cap
    bool unsupported_codec = false;
    std::chrono::milliseconds still_refresh = k_still_refresh;
};

// The unsupported state a capture error becomes: its code when it names the monitor's fate
// ("monitor_gone", "display_gone"), else "screen_capture_failed" with the error's text (160
// characters at most) as `error`.
cr::Cap capture_error_cap(const Error& error);

class CaptureWorker {
  public:
    CaptureWorker(std::shared_ptr<const platform::screen::ScreenSystem> system, platform::screen::CaptureMonitor monitor,
                  std::shared_ptr<CursorState> cursor, CaptureStatusFn on_status);
    CaptureWorker(const CaptureWorker&) = delete;
    CaptureWorker& operator=(const CaptureWorker&) = delete;
    ~CaptureWorker();  // stop()

    // Starts the capture (a running one is stopped first): none when it runs, else why not
    // ("codec_unsupported", "screen_capture_timeout", or the capture's own failure).
    std::optional<cr::Cap> start(const std::string& label, CaptureStart request,
                                 std::shared_ptr<core::link::media_tx::VideoTrackInput> track);
    // The next picture goes out even when the screen did not change.
    void request_key_frame();
    void set_bitrate(std::uint32_t kbps);
    // Ends the capture and waits for its thread.
    void stop();

    const platform::screen::CaptureMonitor& monitor() const { return m_monitor; }

  public:
    struct Run;

  private:
    std::shared_ptr<const platform::screen::ScreenSystem> m_system;
    platform::screen::CaptureMonitor m_monitor;
    std::shared_ptr<CursorState> m_cursor;
    CaptureStatusFn m_on_status;
    std::shared_ptr<Run> m_run;
    // The capture as its thread opened it, for wake(); set before the thread replies.
    std::shared_ptr<std::shared_ptr<platform::screen::MonitorCapture>> m_capture;
    std::shared_ptr<core::link::media_tx::VideoTrackInput> m_track;
    NamedThread m_thread;
};

}  // namespace velorn::app::link::media::screen
