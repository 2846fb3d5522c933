// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/droid/state.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/src/link/droid/line.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link::droid {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr log::Target k_log{"app_lib::link::droid"};

const char* phase_word(DroidPhase p) {
    switch (p) {
        case DroidPhase::Idle: return "idle";
        case DroidPhase::Connecting: return "connecting";
        case DroidPhase::Ready: return "ready";
        case DroidPhase::Failed: return "failed";
    }
    return "idle";
}

std::mutex g_slot_mutex;
std::shared_ptr<DroidState> g_slot;

asio::awaitable<void> droid_one_pass(std::shared_ptr<DroidState> state) { co_await droid_tick(std::move(state)); }

asio::awaitable<void> droid_close_idle(std::shared_ptr<core::link::session::LinkHandle> handle) {
    co_await handle->close(core::link::session::CloseCause::local());
}

asio::awaitable<void> droid_close_revoked(std::shared_ptr<core::link::session::LinkHandle> handle) {
    co_await handle->close(core::link::session::CloseCause::session_ended("revoked"));
}

}  // namespace

nlohmann::ordered_json droid_status_json(const DroidStatus& s) {
    nlohmann::ordered_json j{{"deviceId", s.device_id}, {"state", phase_word(s.state)}};
    if (s.reason) j["reason"] = *s.reason;
    if (s.addr) j["addr"] = *s.addr;
    return j;
}

void droid_set_state(DroidState& state, DroidStatus status) {
    bool changed = false;
    {
        std::lock_guard lock(state.statuses_mutex);
        auto [it, added] = state.statuses.try_emplace(status.device_id, status);
        changed = added || it->second != status;
        it->second = status;
    }
    if (changed && state.env.emit) state.env.emit(droid_status_json(status));
}

std::vector<DroidStatus> droid_statuses(DroidState& state) {
    std::lock_guard lock(state.statuses_mutex);
    std::vector<DroidStatus> out;
    for (const auto& [id, s] : state.statuses) out.push_back(s);
    return out;
}

void droid_phone_line_request(DroidState& state, std::int64_t device_id) {
    {
        std::lock_guard lock(state.wants_mutex);
        state.wants[device_id] = Clock::now() + state.env.timings.want;
    }
    {
        std::lock_guard lock(state.retry_mutex);
        state.retry_after.erase(device_id);
    }
    core::ctx::spawn_on(state.runtime, droid_one_pass(state.shared_from_this()));
}

std::optional<std::string> droid_device_lookup(DroidState& state, std::int64_t device_id, Clock::time_point since) {
    std::lock_guard lock(state.failures_mutex);
    auto it = state.last_failures.find(device_id);
    if (it == state.last_failures.end() || it->second.second < since) return std::nullopt;
    return it->second.first;
}

void droid_phone_audio_block(DroidState& state) {
    state.audio_blocked.store(true);
    k_log.info("link droid: acil durdurma; telefon sesi kullanıcı yeniden açana dek istenmez");
}

void droid_phone_audio_resume(DroidState& state) {
    state.audio_blocked.store(false);
    {
        std::lock_guard lock(state.retry_mutex);
        state.retry_after.clear();
    }
    core::ctx::spawn_on(state.runtime, droid_one_pass(state.shared_from_this()));
}

asio::awaitable<std::vector<DroidDevice>> droid_devices_refresh(std::shared_ptr<DroidState> state,
                                                               std::vector<std::int64_t> wanted, bool lines) {
    std::optional<std::vector<DroidDevice>> cached;
    {
        std::lock_guard lock(state->cache_mutex);
        if (state->cache) {
            const auto now = Clock::now();
            const auto fresh_for = state->env.timings.list_fresh;
            if (lines ? now - state->cache->fetched_at < fresh_for
                      : droid_cache_fresh(*state->cache, wanted, now, fresh_for))
                co_return state->cache->devices;
            cached = state->cache->devices;
        }
    }
    if (!state->env.list_devices) co_return std::vector<DroidDevice>{};
    auto listing = co_await state->env.list_devices();
    if (!listing) co_return cached.value_or(std::vector<DroidDevice>{});
    DroidDeviceCache fresh;
    for (const auto& entry : listing->entries) {
        const auto* id = entry.is_object() && entry.contains("deviceId") ? &entry["deviceId"] : nullptr;
        if (const auto n = id ? json_int64(*id) : std::nullopt) {
            fresh.ids.insert(*n);
            if (droid_entry_revoked(entry)) fresh.revoked.insert(*n);
            if (*n == listing->own_id) {
                fresh.names_self = true;
                continue;
            }
        }
        if (auto device = droid_device_from_json(entry, listing->test_host)) fresh.devices.push_back(std::move(*device));
    }
    fresh.fetched_at = Clock::now();
    auto devices = fresh.devices;
    {
        std::lock_guard lock(state->cache_mutex);
        state->cache = std::move(fresh);
    }
    co_return devices;
}

asio::awaitable<bool> droid_is_phone(std::shared_ptr<DroidState> state, std::int64_t device_id) {
    {
        std::lock_guard lock(state->lines_mutex);
        if (state->lines.contains(device_id)) co_return true;
    }
    std::vector<std::int64_t> wanted{device_id};
    const auto devices = co_await droid_devices_refresh(state, std::move(wanted));
    co_return std::any_of(devices.begin(), devices.end(), [&](const DroidDevice& d) { return d.device_id == device_id; });
}

asio::awaitable<void> droid_tick(std::shared_ptr<DroidState> state) {
    if (state->pass_running.exchange(true)) co_return;
    const auto now = Clock::now();
    std::set<std::int64_t> wanted;
    {
        std::lock_guard lock(state->wants_mutex);
        std::erase_if(state->wants, [&](const auto& w) { return w.second <= now; });
        for (const auto& [id, until] : state->wants) wanted.insert(id);
    }
    std::set<std::int64_t> audio;
    if (!state->audio_blocked.load() && state->env.audio_wanted) audio = state->env.audio_wanted();

    // Idle lines: closed once nothing has needed them for the idle time.
    std::vector<std::int64_t> with_line;
    {
        std::lock_guard lock(state->lines_mutex);
        for (const auto& [id, line] : state->lines) with_line.push_back(id);
    }
    for (auto id : with_line) {
        const bool needed = audio.contains(id) || wanted.contains(id) || (state->env.in_use && state->env.in_use(id));
        std::shared_ptr<core::link::session::LinkHandle> handle;
        {
            std::lock_guard lock(state->lines_mutex);
            auto it = state->lines.find(id);
            if (it == state->lines.end()) continue;
            handle = it->second.handle;
        }
        bool close = false;
        {
            std::lock_guard lock(state->idle_mutex);
            if (needed) {
                state->idle_since.erase(id);
            } else {
                auto [it, added] = state->idle_since.try_emplace(id, now);
                if (Clock::now() - it->second >= state->env.timings.idle_close) {
                    state->idle_since.erase(it);
                    close = true;
                }
            }
        }
        if (close) {
            k_log.info("link droid: {} boşta; telefon hattı kapanıyor", id);
            co_await droid_close_idle(handle);
        }
    }

    // Lines of phones the device list no longer shows (removed, or marked revoked): closed at once,
    // needed or not. An entry still listed but not read as a phone keeps its line. Only a list that
    // names this computer is taken for it, never a failed fetch.
    if (!with_line.empty()) {
        bool check = false;
        {
            // A list that cannot be fetched is asked for again only as often as a good one.
            std::lock_guard lock(state->cache_mutex);
            const auto at = Clock::now();
            if (!state->lines_list_checked || at - *state->lines_list_checked >= state->env.timings.list_fresh) {
                state->lines_list_checked = at;
                check = true;
            }
        }
        if (check) (void)co_await droid_devices_refresh(state, with_line, true);
        std::vector<std::int64_t> gone;
        {
            std::lock_guard lock(state->cache_mutex);
            if (state->cache && state->cache->names_self)
                for (auto id : with_line)
                    if (!state->cache->ids.contains(id) || state->cache->revoked.contains(id)) gone.push_back(id);
        }
        for (auto id : gone) {
            std::shared_ptr<core::link::session::LinkHandle> handle;
            {
                std::lock_guard lock(state->lines_mutex);
                auto it = state->lines.find(id);
                if (it == state->lines.end()) continue;
                handle = it->second.handle;
            }
            {
                std::lock_guard lock(state->idle_mutex);
                state->idle_since.erase(id);
            }
            k_log.info("link droid: {} cihaz listesinden çıktı; telefon hattı kapanıyor", id);
            co_await droid_close_revoked(handle);
        }
    }

    std::set<std::int64_t> wished = audio;
    wished.insert(wanted.begin(), wanted.end());
    std::vector<std::int64_t> candidates;
    for (auto id : wished) {
        {
            std::lock_guard lock(state->lines_mutex);
            if (state->lines.contains(id)) continue;
        }
        {
            std::lock_guard lock(state->connecting_mutex);
            if (state->connecting.contains(id)) continue;
        }
        std::lock_guard lock(state->retry_mutex);
        auto retry = state->retry_after.find(id);
        if (retry == state->retry_after.end() || retry->second <= now) candidates.push_back(id);
    }
    if (!candidates.empty()) {
        const auto devices = co_await droid_devices_refresh(state, candidates);
        for (auto id : candidates) {
            auto device = std::find_if(devices.begin(), devices.end(), [&](const DroidDevice& d) { return d.device_id == id; });
            if (device == devices.end()) continue;
            if (state->env.registry && core::link::session::live_session_for_device(*state->env.registry, id)) continue;
            {
                std::lock_guard lock(state->connecting_mutex);
                if (!state->connecting.insert(id).second) continue;
            }
            droid_set_state(*state, DroidStatus{id, DroidPhase::Connecting, std::nullopt, std::nullopt});
            core::ctx::spawn_on(state->runtime, droid_lan_connect(state, *device));
        }
    }

    std::vector<std::int64_t> failed_unneeded;
    {
        std::lock_guard lock(state->statuses_mutex);
        for (const auto& [id, s] : state->statuses)
            if (s.state == DroidPhase::Failed && !wished.contains(id)) failed_unneeded.push_back(id);
    }
    for (auto id : failed_unneeded) droid_set_state(*state, DroidStatus{id, DroidPhase::Idle, std::nullopt, std::nullopt});
    state->pass_running.store(false);
}

asio::awaitable<void> droid_loop(std::shared_ptr<DroidState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!state->stopped.load()) {
        timer.expires_after(state->env.timings.pass);
        co_await timer.async_wait(asio::use_awaitable);
        if (state->stopped.load()) break;
        co_await droid_tick(state);
    }
}

void droid_state_install(std::shared_ptr<DroidState> state) {
    std::lock_guard lock(g_slot_mutex);
    if (!g_slot) g_slot = std::move(state);
}

std::shared_ptr<DroidState> droid_state() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

}  // namespace velorn::app::link::droid
