// The audio controller: construction, settings, status, routing, focus and view changes, ducking
// requests and the stop of all link audio.

#include "app/src/link/audio/controller.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/src/link/audio/duck.hpp"
#include "app/src/link/audio/open_params.hpp"
#include "core/src/base/log.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::audio {

namespace {

inline constexpr log::Target k_log{"app::link::audio"};

std::mutex g_slot_mutex;
std::shared_ptr<AudioCtl> g_slot;

void audio_send_gate(ls::ChannelSink& sink, std::uint8_t channel, bool audible) {
    std::vector<std::uint8_t> body;
    core::link::frame::link_record_write({k_record_gate, {static_cast<std::uint8_t>(audible ? 1 : 0)}}, body);
    (void)sink.send(channel, 1, body);
}

void audio_duck_worker(const std::shared_ptr<AudioCtl>& ctl) {
    for (;;) {
        const bool wanted = ctl->m_duck_wanted.load();
        bool present;
        {
            std::lock_guard lock(ctl->m_duck_mutex);
            present = ctl->m_duck_guard != nullptr;
        }
        if (wanted == present || (wanted && !ctl->deps.duck_start)) {
            ctl->m_duck_running.store(false);
            // A wish that changed after the look above, while no other worker took over: go on.
            if (ctl->m_duck_wanted.load() != wanted && !ctl->m_duck_running.exchange(true)) continue;
            return;
        }
        if (wanted) {
            auto started = ctl->deps.duck_start();
            if (!started) {
                bool changed;
                {
                    std::lock_guard lock(ctl->m_duck_error_mutex);
                    changed = ctl->m_duck_error != started.error();
                    ctl->m_duck_error = started.error();
                }
                ctl->m_duck_running.store(false);
                if (changed) audio_status_emit(*ctl);  // the same failure again tells nothing new
                return;
            }
            {
                std::lock_guard lock(ctl->m_duck_mutex);
                ctl->m_duck_guard = std::move(*started);
            }
            std::lock_guard lock(ctl->m_duck_error_mutex);
            ctl->m_duck_error.reset();
        } else {
            std::unique_ptr<DuckHandle> guard;
            {
                std::lock_guard lock(ctl->m_duck_mutex);
                guard = std::move(ctl->m_duck_guard);
            }
            if (guard) guard->stop();
        }
        audio_status_emit(*ctl);
    }
}

}  // namespace

AudioCtl::AudioCtl(AudioDeps d, AudioSettings settings)
    : deps(std::move(d)), m_settings(std::move(settings)) {}
AudioCtl::~AudioCtl() = default;

std::shared_ptr<AudioCtl> audio_settings_load(AudioDeps deps) {
    auto settings = audio_settings_load_file(deps.folder);
    settings.mode = AudioMode::Mix;  // every start is in mix mode
    return std::make_shared<AudioCtl>(std::move(deps), std::move(settings));
}

void audio_ctl_install(std::shared_ptr<AudioCtl> ctl) {
    std::lock_guard lock(g_slot_mutex);
    g_slot = std::move(ctl);
}

std::shared_ptr<AudioCtl> audio_ctl_get() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

AudioSettings audio_settings_get(AudioCtl& ctl) {
    std::lock_guard lock(ctl.m_settings_mutex);
    return ctl.m_settings;
}

AudioStatus audio_status_build(AudioCtl& ctl) {
    AudioStatus st;
    {
        std::lock_guard lock(ctl.m_settings_mutex);
        st.listen = ctl.m_settings.listen;
        st.mode = ctl.m_settings.mode;
    }
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        for (const auto& [id, e] : ctl.m_peers)
            st.peers.push_back({id, e.name, e.state, e.cap, e.route, e.volume});
    }
    {
        std::lock_guard lock(ctl.m_share_mutex);
        if (ctl.m_share)
            st.sharing_to = AudioSharingTo{ctl.m_share->peer.device_id, ctl.m_share->peer.name,
                                           ctl.m_share->route, ctl.m_share->sending};
    }
    std::scoped_lock lock(ctl.m_focus_mutex, ctl.m_duck_mutex, ctl.m_duck_error_mutex, ctl.m_view_mutex);
    st.focus = ctl.m_focus;
    st.ducked = ctl.m_duck_guard != nullptr;
    st.duck_error = ctl.m_duck_error;
    st.view.assign(ctl.m_viewing.begin(), ctl.m_viewing.end());
    return st;
}

void audio_status_emit(AudioCtl& ctl) {
    if (!ctl.deps.emit) return;
    ctl.deps.emit(audio_status_value(audio_status_build(ctl)));
}

void audio_status_emit_for_peer(AudioCtl& ctl) {
    run_spaced(ctl.m_peer_emits, ctl, ctl.weak_from_this(), ctl.deps.now, ctl.deps.later,
               [](auto& c) { audio_status_emit(c); });
}

std::pair<AudioSettings, AudioStatus> audio_settings_apply(AudioCtl& ctl, AudioSetReq req) {
    for (auto& s : req.settings.sources)
        s.volume = std::isnan(s.volume) ? 0.0f : std::clamp(s.volume, 0.0f, 2.0f);
    AudioMode before;
    {
        std::lock_guard lock(ctl.m_settings_mutex);
        before = ctl.m_settings.mode;
        ctl.m_settings = req.settings;
    }
    if (auto saved = audio_settings_save(ctl.deps.folder, req.settings); !saved)
        k_log.warn("link audio: ayarlar yazılamadı: {}", saved.error().text());
    {
        std::lock_guard lock(ctl.m_retry_mutex);
        ctl.m_retry_after.clear();
    }
    if (ctl.m_failures.clear(std::nullopt)) {
        std::lock_guard lock(ctl.m_peers_mutex);
        std::erase_if(ctl.m_peers, [](const auto& p) { return p.second.state == ShareState::Failed; });
    }
    std::vector<std::pair<std::int64_t, float>> volumes;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        for (auto& [id, e] : ctl.m_peers) {
            const auto pref = audio_source_pref(req.settings, id);
            e.volume = pref ? pref->volume : 1.0f;
            volumes.emplace_back(id, e.volume);
            if (ctl.deps.play_set_volume) ctl.deps.play_set_volume(id, e.volume);
        }
    }
    if (req.stop_share) audio_share_stop(ctl, 0);
    if (req.settings.mode != before) audio_reroute(ctl);
    audio_session_run(ctl);
    audio_status_emit(ctl);
    return {audio_settings_get(ctl), audio_status_build(ctl)};
}

bool audio_is_viewed(AudioCtl& ctl, std::int64_t device) {
    std::lock_guard lock(ctl.m_view_mutex);
    return ctl.m_viewing.contains(device);
}

bool audio_is_audible(AudioCtl& ctl, std::int64_t device) {
    if (audio_is_viewed(ctl, device)) return true;
    {
        std::lock_guard lock(ctl.m_settings_mutex);
        if (ctl.m_settings.mode != AudioMode::Follow) return true;
    }
    std::lock_guard lock(ctl.m_focus_mutex);
    return ctl.m_focus == device;
}

namespace {
void audio_reroute_once(AudioCtl& ctl);
}

// Two reroutes that ran side by side could send their gates in either order, leaving a peer with a
// stale gate (its sound held back in follow mode while it has the focus): one thread reroutes at a
// time, and a reroute asked for meanwhile makes it run once more, so the last gates sent follow the
// last focus, view set and settings. No lock is held while the channels are used.
void audio_reroute(AudioCtl& ctl) {
    if (!ctl.m_reroute.begin()) return;
    do audio_reroute_once(ctl);
    while (!ctl.m_reroute.end());
}

namespace {
void audio_reroute_once(AudioCtl& ctl) {
    const auto settings = audio_settings_get(ctl);
    struct Open {
        std::int64_t device;
        std::shared_ptr<ls::ChannelSink> sink;
        std::uint8_t channel;
    };
    std::vector<Open> open;
    std::vector<std::int64_t> devices;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        for (auto& [id, e] : ctl.m_peers) {
            const bool audible = audio_is_audible(ctl, id);
            if (ctl.deps.play_set_audible) ctl.deps.play_set_audible(id, audible);
            if (e.state == ShareState::Live || e.state == ShareState::Gated)
                e.state = audible ? ShareState::Live : ShareState::Gated;
            devices.push_back(id);
            if (e.sink && e.channel) open.push_back({id, e.sink, *e.channel});
        }
    }
    for (const auto& o : open) audio_send_gate(*o.sink, o.channel, audio_is_audible(ctl, o.device));
    std::optional<std::int64_t> focus;
    {
        std::lock_guard lock(ctl.m_focus_mutex);
        focus = ctl.m_focus;
    }
    const bool wish = settings.listen && settings.mode == AudioMode::Follow && focus &&
                      std::find(devices.begin(), devices.end(), *focus) != devices.end();
    audio_duck_request(ctl, wish);
}
}  // namespace

void audio_set_view_focus(AudioCtl& ctl, std::optional<std::int64_t> focus) {
    {
        std::lock_guard lock(ctl.m_focus_mutex);
        if (ctl.m_focus == focus) return;
        ctl.m_focus = focus;
    }
    audio_reroute(ctl);
    audio_status_emit(ctl);
}

void audio_on_view_change(AudioCtl& ctl, std::int64_t device, bool on) {
    {
        std::lock_guard lock(ctl.m_view_mutex);
        if (ctl.m_viewing.contains(device) == on) return;
        if (on)
            ctl.m_viewing.insert(device);
        else
            ctl.m_viewing.erase(device);
    }
    if (on) {
        {
            std::lock_guard lock(ctl.m_retry_mutex);
            ctl.m_retry_after.erase(device);
        }
        ctl.m_failures.clear(device);
        {
            std::lock_guard lock(ctl.m_peers_mutex);
            if (auto it = ctl.m_peers.find(device);
                it != ctl.m_peers.end() && it->second.state == ShareState::Failed)
                ctl.m_peers.erase(it);
        }
        bool shared_to_it;
        {
            std::lock_guard lock(ctl.m_share_mutex);
            shared_to_it = ctl.m_share && ctl.m_share->peer.device_id == device;
        }
        if (shared_to_it) audio_share_stop(ctl, 0);
    }
    audio_reroute(ctl);
    audio_session_run(ctl);
    audio_status_emit(ctl);
}

void audio_ctl_on_caps_changed(AudioCtl& ctl, std::int64_t device) {
    if (!ctl.m_failures.clear(device)) return;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        if (auto it = ctl.m_peers.find(device);
            it != ctl.m_peers.end() && it->second.state == ShareState::Failed)
            ctl.m_peers.erase(it);
    }
    {
        std::lock_guard lock(ctl.m_retry_mutex);
        ctl.m_retry_after.erase(device);
    }
    audio_session_run(ctl);
    audio_status_emit(ctl);
}

void audio_duck_request(AudioCtl& ctl, bool wanted) {
    ctl.m_duck_wanted.store(wanted);
    if (ctl.m_duck_running.exchange(true)) return;
    auto self = ctl.shared_from_this();
    if (!ctl.deps.later) {
        ctl.m_duck_running.store(false);
        return;
    }
    ctl.deps.later(std::chrono::milliseconds(0), [self] { audio_duck_worker(self); });
}

void audio_stop_all(AudioCtl& ctl, std::uint8_t close_code) {
    std::optional<AudioShare> share;
    {
        std::lock_guard stop(ctl.m_stop_mutex);
        std::lock_guard lock(ctl.m_share_mutex);
        share = std::move(ctl.m_share);
        ctl.m_share.reset();
    }
    if (share) {
        if (share->capture) share->capture->stop();
        if (share->channel_open)
            if (auto link = share->link.lock()) link->close_channel(share->channel, close_code);
    }
    // No wish outlives the stop: a duck worker that is starting meanwhile stops what it started.
    ctl.m_duck_wanted.store(false);
    std::unique_ptr<DuckHandle> duck;
    {
        std::lock_guard lock(ctl.m_duck_mutex);
        duck = std::move(ctl.m_duck_guard);
    }
    if (duck) duck->stop();
    std::map<std::int64_t, AudioPeerEntry> peers;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        peers.swap(ctl.m_peers);
    }
    for (auto& [id, e] : peers) {
        if (ctl.deps.play_stop) ctl.deps.play_stop(id);
        if (e.receive) e.receive->stop();
        if (e.channel && e.link) e.link->close_channel(*e.channel, close_code);
        if (e.session) e.session->stop();
    }
    audio_status_emit(ctl);
}

}  // namespace velorn::app::link::audio
