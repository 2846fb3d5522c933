#pragma once
// Sockets watched on a GLib main context (nullptr: the default one, the GTK thread's).

#include <memory>

#include "platform/include/loop_fd_watch.hpp"

typedef struct _GMainContext GMainContext;

namespace velorn::platform {

std::shared_ptr<LoopFdWatch> glib_fd_watch(GMainContext* context);

}  // namespace velorn::platform
