#include "app/src/ext/sysperm/idle_watch.hpp"

#include <fmt/format.h>

#include <set>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "platform/thread_stack/signal_stack.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::sysperm::idle"};

std::optional<std::uint64_t> idle_threshold_arg(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("threshold");
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    if (v < k_idle_threshold_min || v > k_idle_threshold_max) return std::nullopt;
    return v;
}

struct IdleChange {
    std::string ext_id;
    std::string owner;
    bool idle;
};

// The extensions whose watchers may stay: usable and holding `idle`.
std::set<std::string> idle_allowed(SyspermState& state) {
    std::set<std::string> allowed;
    auto ext = state.ext.lock();
    if (!ext) return allowed;
    std::lock_guard lock(ext->mutex);
    for (const auto& [id, e] : ext->registry)
        if (e.enabled && !e.blocked && !e.error && e.manifest && ext_has_permission(e, "idle")) allowed.insert(id);
    return allowed;
}

// One pass; false when the list was empty and the monitor ends (the flag cleared under the list lock).
bool idle_pass(lib::App& app, SyspermState& state) {
    const auto allowed = idle_allowed(state);
    {
        std::lock_guard lock(state.watchers.mutex);
        std::erase_if(state.watchers.list, [&](const IdleWatcher& w) {
            // No background script runs in this build: a watcher of "bg" has no one to tell.
            return !allowed.contains(w.ext_id) || w.owner == "bg";
        });
        if (state.watchers.list.empty()) {
            std::lock_guard flag(state.monitor.mutex);
            state.monitor.running = false;
            return false;
        }
    }
    const auto idle = state.idle_source().idle();
    if (!idle) return true;
    const auto seconds = static_cast<std::uint64_t>(idle->count() / 1000);
    std::vector<IdleChange> changes;
    {
        std::lock_guard lock(state.watchers.mutex);
        for (auto& w : state.watchers.list) {
            const bool now_idle = seconds >= w.threshold;
            if (now_idle == w.idle) continue;
            w.idle = now_idle;
            changes.push_back({w.ext_id, w.owner, now_idle});
        }
    }
    for (const auto& c : changes) {
        k_log.info("[sysperm] idle {}/{} → {}", c.ext_id, c.owner, c.idle);
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["extId"] = c.ext_id;
        payload["owner"] = c.owner;
        payload["idle"] = c.idle;
        // Only the main window and the extension's own window learn when the user is away.
        app.emit(shell::EventTarget::label("main"), "ext:idle", payload);
        app.emit(shell::EventTarget::label(ext_window_label(c.ext_id)), "ext:idle", payload);
    }
    return true;
}

}  // namespace

BridgeOutcome idle_watch(lib::App& app, SyspermState& state, const InstallEntry& entry, const nlohmann::ordered_json& args,
                         bool background) {
    if (entry.copy_of) return bridge_fail("forbidden", "Gizli kopya boşta izleyemez");
    const auto threshold = idle_threshold_arg(args);
    if (!threshold)
        return bridge_fail("bad_request", fmt::format("threshold {}–{} sn", k_idle_threshold_min, k_idle_threshold_max));
    const std::string owner = call_owner(args, background);
    const auto idle = state.idle_source().idle();
    if (!idle) return bridge_fail("unsupported", "Bu cihazda boşta süresi okunamıyor");
    const bool is_idle = static_cast<std::uint64_t>(idle->count() / 1000) >= *threshold;
    {
        std::lock_guard lock(state.watchers.mutex);
        auto& list = state.watchers.list;
        std::erase_if(list, [&](const IdleWatcher& w) { return w.ext_id == entry.id && w.owner == owner; });
        const auto held = std::count_if(list.begin(), list.end(), [&](const IdleWatcher& w) { return w.ext_id == entry.id; });
        if (static_cast<std::size_t>(held) >= k_idle_watchers_max)
            return bridge_fail("too_many", fmt::format("En çok {} izleyici", k_idle_watchers_max));
        list.push_back({entry.id, owner, *threshold, is_idle});
    }
    idle_monitor_start(app, state);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["idle"] = is_idle;
    return out;
}

void idle_watchers_remove(SyspermState& state, const std::string& ext_id, const std::optional<std::string>& owner) {
    std::lock_guard lock(state.watchers.mutex);
    std::erase_if(state.watchers.list,
                  [&](const IdleWatcher& w) { return w.ext_id == ext_id && (!owner || w.owner == *owner); });
}

void idle_monitor_start(lib::App& app, SyspermState& state) {
    std::lock_guard lock(state.monitor.mutex);
    if (state.monitor.running) return;
    state.monitor.running = true;
    // A monitor that ended has cleared the flag as its last step; joining it takes no time.
    if (state.monitor.thread.joinable()) {
        state.monitor.thread.request_stop();
        state.monitor.thread.join();
    }
    lib::App* a = &app;
    SyspermState* s = &state;
    state.monitor.thread = std::jthread(platform::with_signal_stack([a, s](std::stop_token stop) {
        set_current_thread_name("ext-idle");
        std::mutex sleep_mutex;
        while (!stop.stop_requested()) {
            {
                std::unique_lock sleep(sleep_mutex);
                s->monitor.wake.wait_for(sleep, stop, s->monitor.period, [] { return false; });
            }
            if (stop.stop_requested()) return;
            if (!idle_pass(*a, *s)) return;
        }
    }));
}

SyspermState::SyspermState(std::shared_ptr<const platform::IdleTime> idle_source)
    : m_idle_source(std::move(idle_source)) {}

SyspermState::~SyspermState() {
    if (monitor.thread.joinable()) {
        monitor.thread.request_stop();
        monitor.thread.join();
    }
}

}  // namespace velorn::app::ext
