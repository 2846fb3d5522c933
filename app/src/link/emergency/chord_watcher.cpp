// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/emergency/chord_watcher.hpp"

#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/emergency/chord_sink.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::link::emergency {
namespace {

constexpr log::Target k_log{"app_lib::link::emergency"};

struct WatcherState {
    // One start or stop at a time: a stop joins the start's thread with it held.
    std::mutex control_mutex;
    NamedThread starter;  // the `link-emergency` thread of the last start
    std::mutex wanted_mutex;
    bool wanted = false;
    std::mutex handle_mutex;
    std::unique_ptr<platform::input::CaptureHandle> handle;
    std::mutex status_mutex;
    std::string status;
    std::atomic<bool> failure_notified{false};
};

WatcherState& watcher() {
    static WatcherState state;
    return state;
}

void watcher_set_status(std::string status) {
    std::lock_guard lock(watcher().status_mutex);
    watcher().status = std::move(status);
}

void watcher_refresh_indicator() {
    if (auto host = core::ctx::core_host()) host->env_indicator_start();
}

// A start's outcome: its status word and the indicator refresh that shows it, in one step, so that
// whoever reads the word after "starting" finds that refresh asked for (still pending, or begun).
void watcher_publish(std::string status) {
    std::lock_guard lock(watcher().status_mutex);
    watcher().status = std::move(status);
    watcher_refresh_indicator();
}

boost::asio::awaitable<void> chord_stop_task(std::weak_ptr<lib::App> weak) {
    if (auto app = weak.lock()) link_emergency_stop_all(*app, "chord");
    co_return;
}

void watcher_failed_notice(lib::App& app, const std::string& error) {
    if (watcher().failure_notified.exchange(true)) return;
    const auto title = lib::ui_text("Acil durdurma tuşları kullanılamıyor", "Emergency keys not available");
    const std::string body =
        lib::ui_english()
            ? fmt::format("{} cannot be watched on this device ({}). Use the Stop button on the \"Remotely "
                          "connected\" indicator.",
                          k_chord_text, error)
            : fmt::format("{} bu cihazda dinlenemiyor ({}). \"Uzaktan bağlı\" göstergesindeki Durdur düğmesini kullan.",
                          k_chord_text, error);
    (void)app.notifier().notify(std::string(title), body);
}

// On the `link-emergency` thread: starts the capture and keeps it only while it is still wanted.
void watcher_start(const std::shared_ptr<lib::App>& app) {
    std::weak_ptr<lib::App> weak = app;
    const auto runtime = app->runtime();
    static const SystemClock clock;
    auto sink = std::make_shared<EmergencyKeySink>(
        clock, [weak, runtime] { core::ctx::spawn_on(runtime, chord_stop_task(weak)); },
        [](const std::string& text) {
            k_log.warn("link acil izleyici kayboldu: {}", text);
            watcher_set_status("failed:" + text);
        });
    auto started = platform::input::capture_start(platform::input::CaptureMode::Passive, sink);
    if (!started) {
        k_log.warn("link acil akor izlenemiyor: {}", started.error());
        watcher_failed_notice(*app, started.error());
        watcher_publish("failed:" + started.error());
        return;
    }
    std::unique_ptr<platform::input::CaptureHandle> dropped;
    bool kept = false;
    {
        std::lock_guard lock(watcher().wanted_mutex);
        if (watcher().wanted) {
            std::lock_guard handle_lock(watcher().handle_mutex);
            dropped = std::exchange(watcher().handle, std::move(*started));
            watcher_publish("ready");
            kept = true;
        } else {
            dropped = std::move(*started);  // the indicator emptied meanwhile
        }
    }
    if (dropped) dropped->stop();
    if (!kept) watcher_refresh_indicator();
}

}  // namespace

void emergency_watcher_set(const std::shared_ptr<lib::App>& app, bool wanted) {
    if (!wanted) return emergency_watcher_stop();
    std::lock_guard control(watcher().control_mutex);
    {
        std::lock_guard lock(watcher().wanted_mutex);
        if (watcher().wanted) return;
        watcher().wanted = true;
        watcher_set_status("starting");
    }
    if (watcher().starter.joinable()) watcher().starter.join();  // a stop joins it: none is left today
    auto thread = NamedThread::spawn("link-emergency", [weak = std::weak_ptr<lib::App>(app)] {
        if (auto held = weak.lock()) watcher_start(held);
    });
    if (thread) {
        watcher().starter = std::move(*thread);
    } else {
        k_log.warn("link acil izleyici başlatılamadı: {}", thread.error().text());
        watcher_failed_notice(*app, "thread_failed");
        watcher_publish("failed:thread_failed");
    }
}

void emergency_watcher_stop() {
    std::lock_guard control(watcher().control_mutex);
    std::unique_ptr<platform::input::CaptureHandle> stopping;
    {
        std::lock_guard lock(watcher().wanted_mutex);
        if (!watcher().wanted) return;
        watcher().wanted = false;
        std::lock_guard handle_lock(watcher().handle_mutex);
        stopping = std::move(watcher().handle);
        watcher_set_status("off");
    }
    // A start still running finds itself unwanted and drops what it started; it holds the application
    // while it runs, so it ends here, before the application can go.
    if (watcher().starter.joinable()) watcher().starter.join();
    if (stopping) stopping->stop();
}

std::string emergency_watcher_status() {
    std::lock_guard lock(watcher().status_mutex);
    return watcher().status;
}

}  // namespace velorn::app::link::emergency
