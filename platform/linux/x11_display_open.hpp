#pragma once
// Every X11 display of this process is opened here.

struct _XDisplay;

namespace velorn::platform {

// XOpenDisplay(name), name empty or null for $DISPLAY. The first successful call also opens one
// display that stays open until the process ends: libXext frees its process-wide generic-event
// record, without a lock, when the last display that registered with it closes, so displays opened
// and closed on several threads at once would otherwise corrupt the heap.
_XDisplay* x11_open_display(const char* name);

// XCloseDisplay, except that a display whose connection is already broken sends nothing: Xlib would
// first build its close requests, and on a broken connection it can no longer place them (it writes
// "request would exceed buffer size" and uses the missing request).
void x11_close_display(_XDisplay* display);

}  // namespace velorn::platform
