// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/indicator/refresh.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/link/emergency/chord_watcher.hpp"
#include "app/src/link/indicator/rows.hpp"
#include "app/src/link/indicator/window.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::link::indicator {
namespace {

constexpr std::chrono::milliseconds k_refresh_delay{60};
constexpr log::Target k_kvm_log{"app_lib::kvm"};

struct IndicatorState {
    std::mutex controller_mutex;
    std::optional<KvmController> controller;
    std::atomic<bool> refresh_pending{false};
    // The window and what it was last built from: a refresh builds it and the visibility rule rebuilds
    // it one at a time, so that a refresh under way cannot take the rebuild's place and leave no window.
    std::mutex window_mutex;
    std::optional<std::vector<IndicatorRow>> last_rows;
};

IndicatorState& indicator() {
    static IndicatorState state;
    return state;
}

boost::asio::awaitable<void> indicator_refresh_later(std::weak_ptr<lib::App> weak) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, k_refresh_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    indicator().refresh_pending.store(false);
    if (auto app = weak.lock()) link_indicator_refresh(app);
}

}  // namespace

void link_indicator_start(const std::shared_ptr<lib::App>& app) {
    if (indicator().refresh_pending.exchange(true)) return;
    core::ctx::spawn_on(app->runtime(), indicator_refresh_later(app));
}

bool link_indicator_refresh_pending() { return indicator().refresh_pending.load(); }

void link_indicator_refresh(const std::shared_ptr<lib::App>& app) {
    std::optional<KvmController> controller;
    {
        std::lock_guard lock(indicator().controller_mutex);
        controller = indicator().controller;
    }
    const auto rows = indicator_rows(core::link::consent::consent_list(), controller);
    emergency::emergency_watcher_set(app, !rows.empty());
    app->emit_all("link:indicator", indicator_state_json(rows, emergency::emergency_watcher_status()));
    std::lock_guard lock(indicator().window_mutex);
    if (indicator().last_rows && *indicator().last_rows == rows) return;
    if (rows.empty()) {
        indicator().last_rows.reset();
    } else {
        indicator().last_rows = rows;
    }
    if (rows.empty()) {
        link_indicator_destroy(*app);
        return;
    }
    indicator_window_show(*app, rows);
}

KvmHideVerdict link_indicator_kvm_visibility(const std::shared_ptr<lib::App>& app,
                                             std::optional<std::chrono::steady_clock::time_point>& hidden_since,
                                             std::chrono::steady_clock::time_point now) {
    auto& w = app->windows();
    std::unique_lock window_lock(indicator().window_mutex);
    const bool shown = w.has_window(k_indicator_label) && w.is_visible(k_indicator_label).value_or(false) &&
                       !w.is_minimized(k_indicator_label).value_or(false);
    if (shown || indicator().refresh_pending.load()) {
        hidden_since.reset();
        return KvmHideVerdict::Keep;
    }
    if (!hidden_since) {
        hidden_since = now;
        k_kvm_log.warn("kvm: gösterge görünmüyor, yeniden gösteriliyor");
        indicator().last_rows.reset();
        link_indicator_destroy(*app);
        window_lock.unlock();
        link_indicator_start(app);
        return KvmHideVerdict::Keep;
    }
    return now - *hidden_since > std::chrono::seconds(1) ? KvmHideVerdict::EndControl : KvmHideVerdict::Keep;
}

void indicator_kvm_controller_set(const std::shared_ptr<lib::App>& app, std::string name, std::int64_t device_id, std::int64_t since) {
    {
        KvmController entry{std::move(name), device_id, since};
        std::lock_guard lock(indicator().controller_mutex);
        if (indicator().controller == entry) return;
        indicator().controller = std::move(entry);
    }
    link_indicator_start(app);
}

void indicator_kvm_controller_clear(const std::shared_ptr<lib::App>& app, std::int64_t device_id) {
    {
        std::lock_guard lock(indicator().controller_mutex);
        if (!indicator().controller || indicator().controller->device_id != device_id) return;
        indicator().controller.reset();
    }
    link_indicator_start(app);
}

}  // namespace velorn::app::link::indicator
