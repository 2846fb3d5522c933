#pragma once
// Every X11 display of this process is opened here.

#include <chrono>

struct _XDisplay;

namespace velorn::platform {

enum class DisplayAnswer { answered, refused, silent };

// Whether the display `name` (empty or null for $DISPLAY) sets up a connection within `limit`:
// `refused` when it cannot be opened, `silent` when the server (or whatever listens in its place)
// has not answered by then. XOpenDisplay has no time limit of its own, and a socket that accepts and
// never answers would hold it, and whoever called it, for ever: the attempt runs on a thread of its
// own, which a silent display leaves behind, blocked, for a caller that ends the process.
DisplayAnswer x11_display_answer(const char* name, std::chrono::milliseconds limit);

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
