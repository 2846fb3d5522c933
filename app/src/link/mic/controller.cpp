// The link microphone controller: settings, gates, focus and view set, status, stop.

#include "app/src/link/mic/controller.hpp"

#include <cassert>

#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::mic {

namespace {

std::mutex g_slot_mutex;
std::shared_ptr<MicCtl> g_slot;

bool mic_follow(const MicCtl& ctl) { return ctl.deps.follow_mode && ctl.deps.follow_mode(); }

void mic_send_gate(ls::ChannelSink& sink, std::uint8_t channel, bool live) {
    std::vector<std::uint8_t> body;
    core::link::frame::link_record_write({k_mic_record_gate, {static_cast<std::uint8_t>(live ? 1 : 0)}}, body);
    (void)sink.send(channel, 1, body);
}

void mic_drop_failed_entry(MicCtl& ctl, std::int64_t device) {
    std::lock_guard lock(ctl.m_targets_mutex);
    auto it = ctl.m_targets.find(device);
    if (it != ctl.m_targets.end() && it->second.state == ShareState::Failed) ctl.m_targets.erase(it);
}

}  // namespace

MicCtl::MicCtl(MicDeps d, MicSettings settings) : deps(std::move(d)), m_settings(std::move(settings)) {}

std::shared_ptr<MicCtl> mic_settings_load(MicDeps deps) {
    auto settings = mic_settings_load_file(deps.folder);
    return std::make_shared<MicCtl>(std::move(deps), std::move(settings));
}

void mic_ctl_install(std::shared_ptr<MicCtl> ctl) {
    std::lock_guard lock(g_slot_mutex);
    g_slot = std::move(ctl);
}

std::shared_ptr<MicCtl> mic_ctl_get() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

MicSettings mic_settings_get(MicCtl& ctl) {
    std::lock_guard lock(ctl.m_settings_mutex);
    return ctl.m_settings;
}

MicStatus mic_status_snapshot(MicCtl& ctl) {
    MicStatus st;
    st.follow = mic_follow(ctl);
    st.enabled = mic_settings_get(ctl).enabled;
    {
        std::lock_guard lock(ctl.m_focus_mutex);
        st.focus = ctl.m_focus;
    }
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        for (const auto& [id, e] : ctl.m_targets) st.targets.push_back({id, e.name, e.state, e.cap, e.via});
    }
    {
        std::lock_guard lock(ctl.m_serving_mutex);
        if (ctl.m_serving)
            st.serving = MicServing{ctl.m_serving->device_id, ctl.m_serving->name, ctl.m_serving->via,
                                    ctl.m_serving->live};
    }
    {
        std::lock_guard lock(ctl.m_capture_error_mutex);
        st.capture_error = ctl.m_capture_error;
    }
    {
        std::lock_guard lock(ctl.m_view_mutex);
        st.view.assign(ctl.m_view.begin(), ctl.m_view.end());
    }
    return st;
}

void mic_status_emit(MicCtl& ctl) {
    if (ctl.deps.emit) ctl.deps.emit(mic_status_value(mic_status_snapshot(ctl)));
}

void mic_status_emit_for_peer(MicCtl& ctl) {
    run_spaced(ctl.m_peer_emits, ctl, ctl.weak_from_this(), ctl.deps.now, ctl.deps.later,
               [](auto& c) { mic_status_emit(c); });
}

std::pair<MicSettings, MicStatus> mic_settings_set(MicCtl& ctl, MicSettings settings, bool stop_serving) {
    {
        std::lock_guard lock(ctl.m_settings_mutex);
        ctl.m_settings = settings;
    }
    (void)mic_settings_save(ctl.deps.folder, settings);  // the settings in memory stay in force
    {
        std::lock_guard lock(ctl.m_not_before_mutex);
        ctl.m_not_before.clear();
    }
    if (ctl.m_failures.clear(std::nullopt)) {
        std::lock_guard lock(ctl.m_targets_mutex);
        std::erase_if(ctl.m_targets, [](const auto& kv) { return kv.second.state == ShareState::Failed; });
    }
    {
        std::lock_guard lock(ctl.m_capture_error_mutex);
        ctl.m_capture_error.reset();
    }
    if (stop_serving) mic_serving_stop(ctl, 0);
    mic_push_gates(ctl);
    mic_session_run(ctl);
    mic_status_emit(ctl);
    return {mic_settings_get(ctl), mic_status_snapshot(ctl)};
}

bool mic_peer_is_live(MicCtl& ctl, std::int64_t device) {
    {
        std::lock_guard lock(ctl.m_view_mutex);
        if (ctl.m_view.contains(device)) return true;
    }
    if (!mic_follow(ctl)) return true;
    std::lock_guard lock(ctl.m_focus_mutex);
    return ctl.m_focus == device;
}

namespace {

void mic_push_gates_once(MicCtl& ctl) {
    struct Open {
        std::int64_t device;
        std::shared_ptr<ls::ChannelSink> sink;
        std::uint8_t channel;
    };
    std::vector<Open> open;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        for (auto& [id, e] : ctl.m_targets) {
            if (e.state == ShareState::Live || e.state == ShareState::Gated)
                e.state = mic_peer_is_live(ctl, id) ? ShareState::Live : ShareState::Gated;
            if (e.sink && e.channel) open.push_back({id, e.sink, *e.channel});
        }
    }
    for (const auto& o : open) mic_send_gate(*o.sink, o.channel, mic_peer_is_live(ctl, o.device));
}

}  // namespace

// Two pushes that ran side by side could send their bytes in either order, leaving a peer with a
// stale gate: one thread pushes at a time, and a push asked for meanwhile makes it run once more, so
// the last bytes sent follow the last focus and view set. No lock is held while the channels are used.
void mic_push_gates(MicCtl& ctl) {
    ctl.m_gates_pending.store(true);
    for (;;) {
        if (ctl.m_gates_running.exchange(true)) return;
        while (ctl.m_gates_pending.exchange(false)) mic_push_gates_once(ctl);
        ctl.m_gates_running.store(false);
        if (!ctl.m_gates_pending.load()) return;
    }
}

void mic_set_view_focus(MicCtl& ctl, std::optional<std::int64_t> focus) {
    {
        std::lock_guard lock(ctl.m_focus_mutex);
        if (ctl.m_focus == focus) return;
        ctl.m_focus = focus;
    }
    mic_push_gates(ctl);
    mic_status_emit(ctl);
}

void mic_on_view_change(MicCtl& ctl, std::int64_t device, bool on) {
    {
        std::lock_guard lock(ctl.m_view_mutex);
        if (ctl.m_view.contains(device) == on) return;
        if (on)
            ctl.m_view.insert(device);
        else
            ctl.m_view.erase(device);
    }
    if (on) {
        {
            std::lock_guard lock(ctl.m_not_before_mutex);
            ctl.m_not_before.erase(device);
        }
        ctl.m_failures.clear(device);
        mic_drop_failed_entry(ctl, device);
        std::lock_guard lock(ctl.m_capture_error_mutex);
        ctl.m_capture_error.reset();
    }
    mic_push_gates(ctl);
    mic_session_run(ctl);
    mic_status_emit(ctl);
}

void mic_on_caps_changed(MicCtl& ctl, std::int64_t device) {
    if (!ctl.m_failures.clear(device)) return;
    mic_drop_failed_entry(ctl, device);
    {
        std::lock_guard lock(ctl.m_not_before_mutex);
        ctl.m_not_before.erase(device);
    }
    mic_session_run(ctl);
    mic_status_emit(ctl);
}

void mic_session_run(MicCtl& ctl) {
    auto links = ctl.deps.list_links ? ctl.deps.list_links() : std::vector<std::shared_ptr<ls::LinkHandle>>{};
    const bool follow = mic_follow(ctl);
    const MicSettings settings = mic_settings_get(ctl);
    std::set<std::int64_t> view;
    {
        std::lock_guard lock(ctl.m_view_mutex);
        view = ctl.m_view;
    }
    std::vector<std::shared_ptr<ls::LinkHandle>> wanted;
    std::set<std::int64_t> wanted_ids;
    for (auto& link : links) {
        if (!link) continue;
        const auto id = link->peer().device_id;
        if (!mic_wanted(settings, view, follow, static_cast<int>(link->state()), id)) continue;
        wanted.push_back(link);
        wanted_ids.insert(id);
    }
    std::optional<std::int64_t> served;
    {
        std::lock_guard lock(ctl.m_serving_mutex);
        if (ctl.m_serving) served = ctl.m_serving->device_id;
    }

    std::vector<MicTargetEntry> removed;
    std::vector<std::pair<std::shared_ptr<ls::LinkHandle>, std::shared_ptr<audio::SessionHandle>>> started;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        for (auto it = ctl.m_targets.begin(); it != ctl.m_targets.end();) {
            if (!wanted_ids.contains(it->first) || it->first == served) {
                removed.push_back(std::move(it->second));
                it = ctl.m_targets.erase(it);
            } else {
                ++it;
            }
        }
        const auto now = ctl.deps.now();
        std::lock_guard nb_lock(ctl.m_not_before_mutex);
        for (auto& link : wanted) {
            const auto& peer = link->peer();
            const auto id = peer.device_id;
            if (ctl.m_targets.contains(id) || id == served) continue;
            if (auto nb = ctl.m_not_before.find(id); nb != ctl.m_not_before.end() && nb->second > now) continue;
            MicTargetEntry e;
            e.name = peer.name;
            e.link = link;
            if (auto cap = ctl.m_failures.get(id)) {
                e.cap = std::move(cap);
                e.state = ShareState::Failed;
            } else if (mic_platform_is_android(peer.platform)) {
                e.cap = cr::Cap{cr::CapUnsupported{cr::Reason{"android_mic_unsupported", {}}, std::nullopt}};
                e.state = ShareState::Failed;
            } else if (ctl.deps.start_session) {
                e.session = std::make_shared<audio::SessionHandle>();
                started.emplace_back(link, e.session);
            }
            ctl.m_targets.emplace(id, std::move(e));
        }
    }
    for (auto& e : removed) {
        if (e.session) e.session->stop();
        if (e.link && e.channel) e.link->close_channel(*e.channel, 0);
    }
    // Each entry holds its session's handle already: an entry that went meanwhile stopped it, and its
    // task ends at once.
    for (auto& [link, session] : started) ctl.deps.start_session(ctl.shared_from_this(), link, session);
    mic_capture_kick(ctl);
}

void mic_capture_kick(MicCtl& ctl) {
    if (!ctl.capture_flags.kick()) return;
    if (ctl.deps.start_capture)
        ctl.deps.start_capture(ctl.shared_from_this());
    else
        while (ctl.capture_flags.cycle_again()) {
        }
}

void mic_serving_end(MicCtl& ctl, std::int64_t, std::uint64_t token) {
    std::optional<MicServingRec> rec;
    {
        std::lock_guard lock(ctl.m_serving_mutex);
        if (ctl.m_serving && ctl.m_serving->token == token) {
            rec = std::move(ctl.m_serving);
            ctl.m_serving.reset();
        }
    }
    if (rec && rec->channel)
        if (auto link = rec->link.lock()) link->close_channel(*rec->channel, 0);
    mic_status_emit(ctl);
}

void mic_serving_stop(MicCtl& ctl, std::uint8_t close_code) {
    std::optional<MicServingRec> rec;
    {
        std::lock_guard lock(ctl.m_serving_mutex);
        rec = std::move(ctl.m_serving);
        ctl.m_serving.reset();
    }
    if (!rec) return;
    if (rec->task) rec->task->stop();
    if (rec->channel)
        if (auto link = rec->link.lock()) link->close_channel(*rec->channel, close_code);
}

void mic_stop_all(MicCtl& ctl, std::uint8_t close_code) {
    mic_serving_stop(ctl, close_code);
    std::shared_ptr<audio::AudioTask> output;
    {
        std::lock_guard lock(ctl.m_serving_output_mutex);
        output = std::move(ctl.m_serving_output);
    }
    if (output) output->stop();
    std::map<std::int64_t, MicTargetEntry> targets;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        targets.swap(ctl.m_targets);
    }
    for (auto& [id, e] : targets) {
        if (e.session) e.session->stop();
        if (e.link && e.channel) e.link->close_channel(*e.channel, close_code);
    }
    std::shared_ptr<audio::AudioTask> capture;
    {
        std::lock_guard lock(ctl.m_capture_run_mutex);
        capture = std::move(ctl.m_capture_run);
    }
    if (capture) capture->stop();
    mic_status_emit(ctl);
}

}  // namespace velorn::app::link::mic
