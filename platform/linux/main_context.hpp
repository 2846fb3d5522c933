#pragma once
// Running work on a GLib main context: the GTK thread's (the default context) or a worker's own.

#include <functional>
#include <utility>

typedef struct _GMainContext GMainContext;

namespace velorn::platform {

// Runs `work` on the thread that iterates `context` (nullptr: the default context, the GTK thread);
// at once when the caller already owns it. When the context goes away before the work ran, `dropped`
// (may be empty) runs instead, on whichever thread lets go of it.
void invoke_on(GMainContext* context, std::function<void()> work, std::function<void()> dropped = {});

// The same on the GTK thread.
inline void invoke_on_gtk(std::function<void()> work, std::function<void()> dropped = {}) {
    invoke_on(nullptr, std::move(work), std::move(dropped));
}

}  // namespace velorn::platform
