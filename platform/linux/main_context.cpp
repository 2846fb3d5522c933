#include "platform/linux/main_context.hpp"

#include <glib.h>

#include <utility>

namespace velorn::platform {
namespace {

struct Task {
    std::function<void()> work;
    std::function<void()> dropped;
    bool ran = false;
};

gboolean run_task(gpointer data) {
    auto* t = static_cast<Task*>(data);
    t->ran = true;
    t->work();
    return G_SOURCE_REMOVE;
}

void release_task(gpointer data) {
    auto* t = static_cast<Task*>(data);
    if (!t->ran && t->dropped) t->dropped();
    delete t;
}

}  // namespace

void invoke_on(GMainContext* context, std::function<void()> work, std::function<void()> dropped) {
    GMainContext* target = context ? context : g_main_context_default();
    if (g_main_context_is_owner(target)) {
        work();
        return;
    }
    // Not g_main_context_invoke(): when no thread owns the context yet (the main loop not started), it
    // would acquire it and run the work right here, on the wrong thread. A queued source always runs
    // on the thread that iterates the context.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new Task{std::move(work), std::move(dropped)}, release_task);
    g_source_attach(source, target);
    g_source_unref(source);
}

}  // namespace velorn::platform
