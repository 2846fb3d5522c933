#include "platform/linux/egl_drawing.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <X11/Xlib.h>

#include <cstring>
#include <string_view>

#include "platform/linux/x11_display_open.hpp"

namespace velorn::platform {
namespace {

bool has_extension(const char* list, std::string_view name) {
    if (!list) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        auto space = rest.find(' ');
        if (rest.substr(0, space) == name) return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

template <class F>
F proc(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

}  // namespace

GlDrawing x11_gl_drawing() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!has_extension(client, "EGL_EXT_device_query") || !has_extension(client, "EGL_EXT_platform_x11"))
        return GlDrawing::unknown;
    auto platform_display = proc<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
    auto display_attrib = proc<PFNEGLQUERYDISPLAYATTRIBEXTPROC>("eglQueryDisplayAttribEXT");
    auto device_string = proc<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT");
    if (!platform_display || !display_attrib || !device_string) return GlDrawing::unknown;
    // Never closed: EGL keeps its record of a display keyed by the X display it was made on.
    static Display* x = x11_open_display(nullptr);
    if (!x) return GlDrawing::unknown;
    EGLDisplay display = platform_display(EGL_PLATFORM_X11_EXT, x, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return GlDrawing::unknown;
    GlDrawing answer = GlDrawing::unknown;
    EGLAttrib device = 0;
    if (display_attrib(display, EGL_DEVICE_EXT, &device) && device) {
        const char* extensions = device_string(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
        if (extensions)
            answer = has_extension(extensions, "EGL_MESA_device_software") ? GlDrawing::software : GlDrawing::hardware;
    }
    eglTerminate(display);
    return answer;
}

}  // namespace velorn::platform
