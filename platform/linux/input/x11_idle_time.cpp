#include "platform/linux/input/x11_idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <memory>
#include "platform/linux/x11_display_open.hpp"

namespace velorn::platform {

std::optional<std::chrono::milliseconds> X11IdleTime::idle() const {
    // A Wayland session's X server (Xwayland) sees only input given to X clients.
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (m_display.empty() && session && std::string_view(session) == "wayland") return std::nullopt;
    std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy(platform::x11_open_display(m_display.empty() ? nullptr : m_display.c_str()),
                                                           XCloseDisplay);
    if (!dpy) return std::nullopt;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(dpy.get(), &event_base, &error_base)) return std::nullopt;
    std::unique_ptr<XScreenSaverInfo, decltype(&XFree)> info(XScreenSaverAllocInfo(), XFree);
    if (!info || !XScreenSaverQueryInfo(dpy.get(), DefaultRootWindow(dpy.get()), info.get())) return std::nullopt;
    return std::chrono::milliseconds(info->idle);
}

}  // namespace velorn::platform
