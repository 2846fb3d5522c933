#include "platform/linux/screen/x11_extensions.hpp"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace velorn::platform::screen {

Result<X11ScreenExtensions> x11_screen_extensions(Display* display) {
    X11ScreenExtensions out;
    int error_base = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(display) || !XShmQueryVersion(display, &major, &minor, &pixmaps)) return fail("x11_no_shm");
    if (!XDamageQueryExtension(display, &out.damage_event, &error_base)) return fail("x11_no_damage");
    major = 1, minor = 1;
    if (!XDamageQueryVersion(display, &major, &minor)) return fail("x11_no_damage");
    if (!XFixesQueryExtension(display, &out.fixes_event, &error_base)) return fail("x11_no_fixes");
    major = 2, minor = 0;
    if (!XFixesQueryVersion(display, &major, &minor) || major < 2) return fail("x11_no_fixes");
    if (!XRRQueryExtension(display, &out.randr_event, &error_base)) return fail("x11_no_randr");
    major = 1, minor = 5;
    if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return fail("x11_no_randr", std::to_string(major) + "." + std::to_string(minor));
    return out;
}

}  // namespace velorn::platform::screen
