#pragma once
// Whether OpenGL on this session's X display draws on a graphics processor or in software.

namespace velorn::platform {

enum class GlDrawing { hardware, software, unknown };

// Asks EGL on $DISPLAY which device its display uses (Mesa marks its software rasteriser's device).
// Blocking and short; unknown without an X display or where EGL cannot tell.
GlDrawing x11_gl_drawing();

}  // namespace velorn::platform
