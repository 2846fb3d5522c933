#include "platform/linux/glib_fd_watch.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velorn::platform {
namespace {

using Callback = std::shared_ptr<std::function<void()>>;

gboolean on_ready(gint, GIOCondition, gpointer data) {
    (**static_cast<Callback*>(data))();
    return G_SOURCE_CONTINUE;
}

// The sources alive, so that closing can take them all away.
struct Registry {
    std::mutex mutex;  // guards both below
    bool closed = false;
    std::unordered_map<GSource*, Callback> live;
};

class SourceWatch final : public LoopFdWatch::Watch {
  public:
    SourceWatch(std::shared_ptr<Registry> registry, GSource* source)
        : m_registry(std::move(registry)), m_source(source) {}
    ~SourceWatch() override {
        {
            std::lock_guard lock(m_registry->mutex);
            m_registry->live.erase(m_source);
        }
        g_source_destroy(m_source);
        g_source_unref(m_source);
    }

  private:
    std::shared_ptr<Registry> m_registry;
    GSource* m_source;
};

class GlibFdWatch final : public LoopFdWatch {
  public:
    explicit GlibFdWatch(GMainContext* context)
        : m_context(g_main_context_ref(context)), m_registry(std::make_shared<Registry>()) {}
    ~GlibFdWatch() override { g_main_context_unref(m_context); }

    bool is_current() const override {
        {
            std::lock_guard lock(m_registry->mutex);
            if (m_registry->closed) return false;
        }
        return g_main_context_is_owner(m_context);
    }

    std::unique_ptr<Watch> watch_readable(int fd, std::function<void()> readable) override {
        auto callback = std::make_shared<std::function<void()>>(std::move(readable));
        std::lock_guard lock(m_registry->mutex);
        if (m_registry->closed) return nullptr;
        GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(source, G_SOURCE_FUNC(on_ready), new Callback(callback),
                              [](gpointer data) { delete static_cast<Callback*>(data); });
        m_registry->live.emplace(source, std::move(callback));
        g_source_attach(source, m_context);
        return std::make_unique<SourceWatch>(m_registry, source);
    }

    void close() override {
        std::vector<std::pair<GSource*, Callback>> taken;
        {
            std::lock_guard lock(m_registry->mutex);
            m_registry->closed = true;
            for (auto& [source, callback] : m_registry->live) taken.emplace_back(g_source_ref(source), callback);
        }
        for (auto& [source, callback] : taken) g_source_destroy(source);
        // Their owners see the loop closed (is_current() is false from now on) and read elsewhere.
        for (auto& [source, callback] : taken) {
            (*callback)();
            g_source_unref(source);
        }
    }

  private:
    GMainContext* m_context;
    std::shared_ptr<Registry> m_registry;
};

}  // namespace

std::shared_ptr<LoopFdWatch> glib_fd_watch(GMainContext* context) {
    return std::make_shared<GlibFdWatch>(context ? context : g_main_context_default());
}

}  // namespace velorn::platform
