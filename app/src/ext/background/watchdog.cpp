#include "app/src/ext/background/watchdog.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/src/base/thread.hpp"

namespace velorn::app::ext {
namespace {

struct Watched {
    JsControl* control;
    JsEngine* engine;
};

struct Watchdog {
    std::mutex mutex;  // guards hosts and started
    std::condition_variable changed;
    std::vector<Watched> hosts;
    bool started = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (hosts.empty()) {
                changed.wait(lock, [&] { return !hosts.empty(); });
                continue;
            }
            changed.wait_for(lock, std::chrono::milliseconds(k_bg_watchdog_tick_ms));
            for (const auto& h : hosts) {
                if (!h.control->executing.load()) continue;
                // Running code is also looked at for memory the heap's own limit does not count.
                h.control->memory_check.store(true);
                h.engine->interrupt();
            }
        }
    }
};

Watchdog& watchdog() {
    static auto* w = new Watchdog();  // its thread runs until the process ends
    return *w;
}

}  // namespace

void bg_watchdog_add(JsControl& control, JsEngine& engine) {
    auto& w = watchdog();
    std::lock_guard lock(w.mutex);
    w.hosts.push_back({&control, &engine});
    if (!w.started) {
        auto thread = NamedThread::spawn("ext-watchdog", [&w] { w.run(); });
        if (thread) {
            thread->detach();
            w.started = true;
        }
    }
    w.changed.notify_all();
}

void bg_watchdog_remove(JsControl& control) {
    auto& w = watchdog();
    std::lock_guard lock(w.mutex);
    std::erase_if(w.hosts, [&](const Watched& h) { return h.control == &control; });
}

}  // namespace velorn::app::ext
