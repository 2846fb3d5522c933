#include "app/src/ext/background/manager.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <set>

#include "app/src/ext/background/deps.hpp"
#include "app/src/ext/background/scheduler.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/deps_call.hpp"
#include "app/src/ext/bridge/pip_windows.hpp"
#include "app/src/ext/devices/shortcuts.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/pdf/calls.hpp"
#include "app/src/ext/pdf/state.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/ext/secure_session/commands.hpp"
#include "app/src/ext/sync_files/handles.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::qjs"};

bool base_wanted(const InstallEntry& e) {
    return e.enabled && !e.blocked && !e.error && e.manifest && e.manifest->entry.background;
}

// The installs that should have a host, in id order (deep copies).
std::vector<InstallEntry> wanted_list(const ExtState& s) {
    std::vector<InstallEntry> out;
    for (const auto& [id, e] : s.registry) {
        if (!base_wanted(e)) continue;
        const bool opened = s.opened.contains(id);
        if (e.copy_of) {
            if (ext_has_permission(e, "background") && opened) out.push_back(e);
            continue;
        }
        if (e.dev || (ext_has_permission(e, "background") && (e.start_on_launch || opened))) out.push_back(e);
    }
    return out;
}

bool usable(const InstallEntry& e) { return e.enabled && !e.blocked && !e.error && e.manifest; }

// A target that only dependency calls kept in `opened` leaves it once none of its callers is installed
// and usable; a page of its own that was opened keeps it.
void forget_uncalled(ExtState& s) {
    for (auto it = s.deps_callers.begin(); it != s.deps_callers.end();) {
        std::erase_if(it->second, [&](const std::string& caller) {
            auto rec = s.registry.find(caller);
            return rec == s.registry.end() || !usable(rec->second);
        });
        if (!it->second.empty()) {
            ++it;
            continue;
        }
        if (!s.opened_at.contains(it->first)) s.opened.erase(it->first);
        it = s.deps_callers.erase(it);
    }
}

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Reports, once, an old host that has not ended some time after its stop while a newer one waits.
void watch_stuck(lib::App& app, const std::string& id, const std::shared_ptr<ExtBgStatus>& status) {
    {
        std::lock_guard lock(status->mutex);
        if (status->restart_wanted) return;  // already watched
        status->restart_wanted = true;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime().io(), k_bg_stop_wait);
    timer->async_wait([timer, id, status](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(status->mutex);
        if (!status->running) return;
        status->stuck_reported = true;
        k_log.warn("[ext {}] eski arka plan {} sn içinde durmadı; yeni sürümü başlatılmadı", id, k_bg_stop_wait.count());
    });
}

// Called on a host thread as its last step.
void host_ended(lib::App& app, const std::shared_ptr<BgManagerState>& bg, const std::string& id,
                const std::shared_ptr<ExtBgStatus>& status, const std::shared_ptr<BgHostLink>& link) {
    bool again = false;
    if (auto ext = app.states().get<ExtState>()) {
        std::lock_guard lock(ext->mutex);
        auto it = ext->bg_stopping.find(id);
        if (it != ext->bg_stopping.end() && it->second == status) {
            ext->bg_stopping.erase(it);
            std::lock_guard st(status->mutex);
            again = status->restart_wanted;
        }
    }
    bool closing = false;
    {
        std::lock_guard lock(bg->hosts_mutex);
        closing = bg->closing;
        std::erase_if(bg->links, [&](const std::weak_ptr<BgHostLink>& w) {
            auto l = w.lock();
            return !l || l == link;
        });
    }
    // The newer version waited for this host.
    if (again && !closing) ext_bg_reconcile(app);
    std::lock_guard lock(bg->hosts_mutex);
    --bg->live;
    bg->hosts_changed.notify_all();
}

// Starts the host thread of one record; the entry goes into the table either way.
void start_host(lib::App& app, const std::shared_ptr<BgManagerState>& bg, ExtState& ext, const InstallEntry& record) {
    auto inbox = std::make_shared<BgInbox>(record.id);
    auto status = std::make_shared<ExtBgStatus>();
    status->started_at = unix_seconds();
    auto link = std::make_shared<BgHostLink>();
    {
        std::lock_guard lock(bg->hosts_mutex);
        bg->links.push_back(link);
        ++bg->live;
    }
    BgHostStart start{&app, record, inbox, status, link, {}};
    start.on_end = [&app, bg, id = record.id, status, link] { host_ended(app, bg, id, status, link); };
    auto thread = NamedThread::spawn(
        "ext-" + record.id, [start = std::move(start)]() mutable { ext_bg_thread(std::move(start)); },
        k_bg_thread_stack);
    if (thread) {
        thread->detach();
    } else {
        {
            std::lock_guard lock(status->mutex);
            status->running = false;
            status->error = thread.error().text();
        }
        std::lock_guard lock(bg->hosts_mutex);
        --bg->live;
        std::erase_if(bg->links, [&](const std::weak_ptr<BgHostLink>& w) { return w.lock() == link; });
    }
    ext.backgrounds.insert_or_assign(record.id, ExtBgEntry{record.version, BgSender(inbox), status});
}

void withdraw_shortcuts(lib::App& app, ExtState& ext) {
    auto devices = app.states().get<DevicesState>();
    if (!devices) return;
    std::set<std::string> allowed;
    std::set<std::string> hosted;
    {
        std::lock_guard lock(ext.mutex);
        for (const auto& [id, e] : ext.registry)
            if (e.enabled && !e.blocked && !e.error && e.manifest && ext_has_permission(e, "shortcuts", "global"))
                allowed.insert(id);
        for (const auto& [id, entry] : ext.backgrounds) hosted.insert(id);
    }
    std::vector<std::pair<std::string, std::string>> removed;
    {
        std::lock_guard lock(devices->shortcuts.mutex);
        std::erase_if(devices->shortcuts.list, [&](const ShortcutReg& r) {
            if (allowed.contains(r.ext_id)) return false;
            removed.emplace_back(r.ext_id, r.accelerator);
            return true;
        });
    }
    for (const auto& [id, accelerator] : removed) shortcuts_plugin_unregister(app, *devices, id, {accelerator});
    // A background that no longer runs gives up what it registered; its pages keep theirs.
    for (const auto& id : allowed)
        if (!hosted.contains(id)) shortcuts_unregister(app, *devices, id, "bg");
}

// Sync-file handles (the files' content) of another user or of an extension that may no longer run.
void drop_unusable_handles(lib::App& app, ExtState& ext) {
    auto handles = app.states().get<sync_files::SyncHandleTable>();
    if (!handles) return;
    std::set<std::string> usable;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(ext.mutex);
        for (const auto& [id, e] : ext.registry)
            if (ext_install_usable(e)) usable.insert(id);
        generation = ext.user_generation;
    }
    handles->drop_unless([&](const sync_files::SyncHandle& h) {
        return h.user_generation == generation && usable.contains(h.ext_id);
    });
}

}  // namespace

bool ext_bg_set_max(BgManagerState& state, std::uint32_t max) {
    const std::uint32_t value = std::clamp<std::uint32_t>(max, 1, k_bg_max_limit);
    return state.max.exchange(value) != value;
}

void ext_bg_reconcile(lib::App& app) {
    auto ext = app.states().get<ExtState>();
    auto bg = app.states().get<BgManagerState>();
    if (!ext || !bg) return;
    {
        std::lock_guard lock(bg->hosts_mutex);
        if (bg->closing) return;
    }
    {
        std::lock_guard lock(ext->mutex);
        forget_uncalled(*ext);
        std::vector<InstallEntry> wanted = wanted_list(*ext);
        const std::uint32_t max = std::max<std::uint32_t>(bg->max.load(), 1);
        if (wanted.size() > max) {
            auto key = [&](const InstallEntry& e) {
                auto at = ext->opened_at.find(e.id);
                return std::tuple(e.dev, at == ext->opened_at.end() ? std::int64_t{0} : at->second,
                                  ext->backgrounds.contains(e.id));
            };
            std::stable_sort(wanted.begin(), wanted.end(),
                             [&](const InstallEntry& a, const InstallEntry& b) { return key(a) > key(b); });
            for (std::size_t i = max; i < wanted.size(); ++i)
                k_log.info("[ext {}] arka plan sınırı ({}) nedeniyle durduruldu", wanted[i].id, max);
            wanted.resize(max);
        }

        // Stop what is no longer wanted, whose version changed, or whose host ended cleanly.
        for (auto it = ext->backgrounds.begin(); it != ext->backgrounds.end();) {
            const auto& [id, entry] = *it;
            const bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const InstallEntry& e) {
                return e.id == id && e.version == entry.version;
            });
            bool running = false;
            bool failed = false;
            {
                std::lock_guard st(entry.status->mutex);
                running = entry.status->running;
                failed = entry.status->error.has_value();
            }
            if (kept && (running || failed)) {
                ++it;
                continue;
            }
            (void)entry.inbox.send(BgStop{});
            if (running) ext->bg_stopping[id] = entry.status;
            it = ext->backgrounds.erase(it);  // the sending end goes with it
        }

        for (const auto& record : wanted) {
            if (ext->backgrounds.contains(record.id)) continue;
            // One host per extension: a newer version starts once the old host has ended.
            if (auto old = ext->bg_stopping.find(record.id); old != ext->bg_stopping.end()) {
                bool still = false;
                {
                    std::lock_guard st(old->second->mutex);
                    still = old->second->running;
                }
                if (still) {
                    watch_stuck(app, record.id, old->second);
                    continue;
                }
                ext->bg_stopping.erase(old);
            }
            start_host(app, bg, *ext, record);
        }
    }
    std::call_once(bg->scheduler_started, [&] { ext_bg_scheduler_start(app); });
    withdraw_shortcuts(app, *ext);
    hw_revocation_sweep(app);
    realtime_close_unusable(app);
    secure_session::secure_session_close_unusable(app);
    ext_pip_close_unusable(app);
    if (auto pdf = app.states().get<PdfState>()) pdf_forget_gone_extensions(app, *pdf);
    drop_unusable_handles(app, *ext);
}

nlohmann::ordered_json ext_bg_status_json(lib::App& app) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto ext = app.states().get<ExtState>();
    if (!ext) return out;
    std::lock_guard lock(ext->mutex);
    for (const auto& [id, entry] : ext->backgrounds) {
        std::lock_guard st(entry.status->mutex);
        nlohmann::ordered_json s = nlohmann::ordered_json::object();
        s["running"] = entry.status->running;
        s["error"] = entry.status->error ? nlohmann::ordered_json(*entry.status->error) : nlohmann::ordered_json();
        s["startedAt"] = entry.status->started_at;
        out[id] = std::move(s);
    }
    // An old host that would not end while its newer version waits.
    for (const auto& [id, status] : ext->bg_stopping) {
        if (out.contains(id)) continue;
        std::lock_guard st(status->mutex);
        if (!status->stuck_reported || !status->running) continue;
        nlohmann::ordered_json s = nlohmann::ordered_json::object();
        s["running"] = true;
        s["error"] = "arka plan durmadı";
        s["startedAt"] = status->started_at;
        out[id] = std::move(s);
    }
    return out;
}

void ext_bg_stop_all(lib::App& app) {
    auto bg = app.states().get<BgManagerState>();
    if (!bg) return;
    std::vector<std::shared_ptr<BgHostLink>> links;
    {
        std::lock_guard lock(bg->hosts_mutex);
        if (bg->closing && bg->live == 0) return;
        bg->closing = true;
        for (auto& w : bg->links)
            if (auto l = w.lock()) links.push_back(l);
    }
    // The stop messages, then whatever script code runs ends at its next check.
    if (auto ext = app.states().get<ExtState>()) {
        std::lock_guard lock(ext->mutex);
        for (auto& [id, entry] : ext->backgrounds) (void)entry.inbox.send(BgStop{});
        ext->backgrounds.clear();
    }
    for (auto& l : links) l->stop_now();
    std::unique_lock lock(bg->hosts_mutex);
    if (!bg->hosts_changed.wait_for(lock, k_bg_stop_wait, [&] { return bg->live == 0; }))
        k_log.warn("[ext] {} arka plan {} sn içinde durmadı", bg->live, k_bg_stop_wait.count());
}

void ext_bg_setup(lib::App& app) {
    app.states().manage(std::make_shared<BgManagerState>());
    // The bridge's door for addons.call and deps.call.
    auto door = std::make_shared<ExtDepsCaller>();
    door->call = [](lib::App& a, const std::string& target, const std::string& name, nlohmann::ordered_json arg,
                    std::optional<std::string> caller) { return ext_deps_call(a, target, name, std::move(arg), std::move(caller)); };
    app.states().manage(std::move(door));
}

}  // namespace velorn::app::ext
