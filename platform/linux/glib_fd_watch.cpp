#include "platform/linux/glib_fd_watch.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <utility>

namespace velorn::platform {
namespace {

gboolean on_ready(gint, GIOCondition, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}

class SourceWatch final : public LoopFdWatch::Watch {
  public:
    explicit SourceWatch(GSource* source) : m_source(source) {}
    ~SourceWatch() override {
        g_source_destroy(m_source);
        g_source_unref(m_source);
    }

  private:
    GSource* m_source;
};

class GlibFdWatch final : public LoopFdWatch {
  public:
    explicit GlibFdWatch(GMainContext* context) : m_context(g_main_context_ref(context)) {}
    ~GlibFdWatch() override { g_main_context_unref(m_context); }

    bool is_current() const override { return g_main_context_is_owner(m_context); }

    std::unique_ptr<Watch> watch_readable(int fd, std::function<void()> readable) override {
        GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(source, G_SOURCE_FUNC(on_ready), new std::function<void()>(std::move(readable)),
                              [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, m_context);
        return std::make_unique<SourceWatch>(source);
    }

  private:
    GMainContext* m_context;
};

}  // namespace

std::shared_ptr<LoopFdWatch> glib_fd_watch(GMainContext* context) {
    return std::make_shared<GlibFdWatch>(context ? context : g_main_context_default());
}

}  // namespace velorn::platform
