#pragma once
// The capture of one monitor on X11: the root window's area of the monitor copied through MIT-SHM,
// DAMAGE on the root for "new picture", the XFIXES pointer image and its server serial, and RandR
// screen changes (and a look at the monitor list every second) to follow the monitor. One display
// connection per capture, used by its thread.

#include <memory>
#include <string>

#include "platform/include/screen/screen_capture.hpp"

namespace velorn::platform::screen {

// "no_display", the extension errors of x11_screen_extensions, "monitor_gone" when no monitor has the
// id, "screen_capture_failed" when the shared memory or the picture format does not work.
Result<std::unique_ptr<MonitorCapture>> x11_monitor_capture_open(const std::string& display_name,
                                                                 const std::string& monitor_id);

}  // namespace velorn::platform::screen
