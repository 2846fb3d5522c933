// The listening side: reconciling peer entries with the ready links, the failure of a session, the
// peer's notices on the audio channel and the channel's end.

#include <nlohmann/json.hpp>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/open_params.hpp"
#include "core/src/base/log.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::audio {

namespace {

inline constexpr log::Target k_log_listen{"app::link::audio"};

constexpr auto k_view_only_hold = std::chrono::seconds(60);
constexpr auto k_close_hold = std::chrono::seconds(5);
constexpr auto k_emergency_hold = std::chrono::seconds(30);
constexpr std::uint8_t k_close_failed = 4;

bool listen_busy_code(const cr::Cap& cap) {
    const auto* u = std::get_if<cr::CapUnsupported>(&cap);
    const auto* p = std::get_if<cr::CapNeedsPermission>(&cap);
    const std::string* code = u ? &u->reason.code : p ? &p->reason.code : nullptr;
    return code && (*code == "audio_peer_viewing" || *code == "audio_listener_busy");
}

bool listen_phone_took_back(const cr::Cap& cap) {
    const auto* u = std::get_if<cr::CapUnsupported>(&cap);
    const auto* p = std::get_if<cr::CapNeedsPermission>(&cap);
    const std::string* code = u ? &u->reason.code : p ? &p->reason.code : nullptr;
    return code && (*code == "android_audio_returned_to_phone" || *code == "android_stopped_on_phone");
}

bool listen_peer_is_phone(AudioCtl& ctl, std::int64_t device) {
    std::lock_guard lock(ctl.m_peers_mutex);
    auto it = ctl.m_peers.find(device);
    return it != ctl.m_peers.end() && it->second.link &&
           it->second.link->peer().platform.starts_with("android");
}

cr::Cap listen_unsupported(std::string code, cr::StringMap params = {}) {
    return cr::CapUnsupported{{std::move(code), std::move(params)}, std::nullopt};
}

// What a removed entry leaves to do once the peers lock is released.
struct Removed {
    std::int64_t device;
    std::shared_ptr<ls::LinkHandle> link;
    std::optional<std::uint8_t> channel;
    std::shared_ptr<SessionHandle> session;
    std::shared_ptr<AudioTask> receive;
};

void listen_finish_removed(AudioCtl& ctl, std::vector<Removed>& removed, std::uint8_t code) {
    for (auto& r : removed) {
        if (ctl.deps.play_stop) ctl.deps.play_stop(r.device);
        if (r.receive) r.receive->stop();
        if (r.session) r.session->stop();
        if (r.channel && r.link) r.link->close_channel(*r.channel, code);
    }
}

}  // namespace

std::vector<std::int64_t> audio_sessions_to_stop(const std::map<std::int64_t, AudioPeerEntry>& peers,
                                                 const std::vector<std::int64_t>& ready,
                                                 const std::set<std::int64_t>& viewing,
                                                 const AudioSettings& settings,
                                                 std::optional<std::int64_t> sharing) {
    std::vector<std::int64_t> out;
    for (const auto& [id, e] : peers) {
        const bool viewed = viewing.contains(id);
        const auto pref = audio_source_pref(settings, id);
        if (std::find(ready.begin(), ready.end(), id) == ready.end() ||
            (!viewed && (!settings.listen || (pref && !pref->enabled))) || sharing == id ||
            (e.view_only && !viewed))
            out.push_back(id);
    }
    return out;
}

void audio_session_run(AudioCtl& ctl) {
    (void)audio_share_end_unviewed(ctl);
    std::vector<std::shared_ptr<ls::LinkHandle>> ready;
    std::vector<std::int64_t> ready_ids;
    if (ctl.deps.list_links)
        for (auto& link : ctl.deps.list_links())
            if (link && link->state() == ls::SessionState::Ready) {
                ready_ids.push_back(link->peer().device_id);
                ready.push_back(std::move(link));
            }
    std::optional<std::int64_t> sharing;
    {
        std::lock_guard lock(ctl.m_share_mutex);
        if (ctl.m_share) sharing = ctl.m_share->peer.device_id;
    }
    struct Start {
        std::shared_ptr<ls::LinkHandle> link;
        std::int64_t device;
        float volume;
        bool enabled;
        std::shared_ptr<SessionHandle> session;
    };
    std::vector<Start> starts;
    std::vector<Removed> removed;
    const auto now = ctl.deps.now();
    AudioSettings settings;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        // The settings and the view set as they are while the entries are decided on: a run that
        // read them earlier and was held up (a background pass) could otherwise start a listen after
        // listening went off, or end the one a change to on had just started.
        settings = audio_settings_get(ctl);
        std::set<std::int64_t> viewing;
        {
            std::lock_guard view(ctl.m_view_mutex);
            viewing = ctl.m_viewing;
        }
        for (const auto id : audio_sessions_to_stop(ctl.m_peers, ready_ids, viewing, settings, sharing)) {
            auto node = ctl.m_peers.extract(id);
            auto& e = node.mapped();
            if (e.view_only) {
                std::lock_guard hold(ctl.m_retry_mutex);
                ctl.m_retry_after[id] = now + k_view_only_hold;
            }
            removed.push_back({id, e.link, e.channel, std::move(e.session), std::move(e.receive)});
        }
        if (settings.listen || !viewing.empty())
            for (std::size_t i = 0; i < ready.size(); ++i) {
                const auto d = ready_ids[i];
                const auto pref = audio_source_pref(settings, d);
                const bool enabled = pref ? pref->enabled : true;
                const float volume = pref ? pref->volume : 1.0f;
                if (!viewing.contains(d) && !(settings.listen && enabled)) continue;
                if (ctl.m_peers.contains(d) || sharing == d) continue;
                {
                    std::lock_guard hold(ctl.m_retry_mutex);
                    if (auto it = ctl.m_retry_after.find(d);
                        it != ctl.m_retry_after.end() && it->second > now)
                        continue;
                }
                AudioPeerEntry e;
                e.name = ready[i]->peer().name;
                e.link = ready[i];
                e.volume = volume;
                if (auto failed = ctl.m_failures.get(d)) {
                    e.cap = std::move(*failed);
                    e.state = ShareState::Failed;
                } else if (ctl.deps.start_listen) {
                    e.session = std::make_shared<SessionHandle>();
                    starts.push_back({ready[i], d, volume, enabled, e.session});
                }
                ctl.m_peers.emplace(d, std::move(e));
            }
    }
    listen_finish_removed(ctl, removed, 0);
    // A focused peer that went takes its ducking of the local sound with it.
    if (!removed.empty()) audio_reroute(ctl);
    if (!settings.listen) {
        bool ducked;
        {
            std::lock_guard lock(ctl.m_duck_mutex);
            ducked = ctl.m_duck_guard != nullptr;
        }
        if (ducked) audio_duck_request(ctl, false);
    }
    // Each entry holds its session's handle already: an entry that went meanwhile stopped it, and its
    // task ends at once.
    if (starts.empty()) return;
    auto self = ctl.shared_from_this();
    for (auto& s : starts) ctl.deps.start_listen(self, s.link, s.device, s.volume, s.enabled, s.session);
}

void audio_listen_failed(AudioCtl& ctl, std::int64_t device, bool remote, cr::CapKey feature, cr::Cap cap,
                         std::chrono::seconds delay) {
    Removed taken{device, nullptr, std::nullopt, nullptr, nullptr};
    std::shared_ptr<ls::LinkHandle> found;
    bool has_entry;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        has_entry = ctl.m_peers.contains(device);
    }
    if (!has_entry && ctl.deps.list_links)
        for (auto& link : ctl.deps.list_links())
            if (link && link->peer().device_id == device) {
                found = link;
                break;
            }
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        if (auto it = ctl.m_peers.find(device); it != ctl.m_peers.end()) {
            auto& e = it->second;
            e.state = ShareState::Failed;
            e.cap = cap;
            taken.session = std::move(e.session);
            taken.receive = std::move(e.receive);
            taken.channel = e.channel;
            taken.link = e.link;
            e.channel.reset();
            e.sink.reset();
        } else if (found) {
            AudioPeerEntry e;
            e.name = found->peer().name;
            e.link = found;
            e.state = ShareState::Failed;
            e.cap = cap;
            ctl.m_peers.emplace(device, std::move(e));
        }
    }
    if (ctl.deps.play_stop) ctl.deps.play_stop(device);
    if (taken.session) taken.session->stop();
    if (taken.receive) taken.receive->stop();
    const bool busy = listen_busy_code(cap);
    bool retry;
    if (remote) {
        const auto r = ctl.m_failures.note(device, cap);
        if (r != FailNote::Unchanged && !busy && ctl.deps.note_failure)
            ctl.deps.note_failure(device, cap, remote, feature);
        retry = r == FailNote::NotAFailure;
    } else {
        // Sending is the peer's feature: what its refusal says is its state, never this device's own.
        const bool peers = feature == cr::CapKey::AudioSend;
        if (!busy && ctl.deps.note_failure) ctl.deps.note_failure(device, cap, peers, feature);
        retry = true;
    }
    if (retry) {
        std::lock_guard lock(ctl.m_retry_mutex);
        ctl.m_retry_after[device] = ctl.deps.now() + delay;
    }
    audio_status_emit(ctl);
    if (taken.channel && taken.link) taken.link->close_channel(*taken.channel, k_close_failed);
    if (retry && ctl.deps.later) {
        std::weak_ptr<AudioCtl> weak = ctl.weak_from_this();
        ctl.deps.later(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [weak, device] {
            auto c = weak.lock();
            if (!c) return;
            {
                std::lock_guard lock(c->m_peers_mutex);
                auto it = c->m_peers.find(device);
                if (it == c->m_peers.end() || it->second.state != ShareState::Failed) return;
                c->m_peers.erase(it);
            }
            audio_session_run(*c);
            audio_status_emit(*c);
        });
    }
}

std::pair<cr::Cap, std::chrono::seconds> audio_failure_cap(const core::link::chan::ChanError& error) {
    using Kind = core::link::chan::ChanError::Kind;
    using std::chrono::seconds;
    switch (error.kind) {
        case Kind::Timeout:
            return {listen_unsupported("consent_timeout"), seconds(60)};
        case Kind::Rejected: {
            static const std::pair<const char*, int> k_codes[] = {
                {"audio_capture_failed", 60}, {"consent_denied", 3600},     {"consent_timeout", 60},
                {"disabled_by_user", 3600},   {"audio_capture_failed", 60}, {"audio_already_shared", 60},
                {"not_allowed", 3600},        {"transport_too_weak", 60},   {"audio_capture_failed", 60},
                {"audio_capture_failed", 60}, {"not_granted", 60},          {"key_changed", 60},
            };
            const auto& [code, delay] = error.code < std::size(k_codes) ? k_codes[error.code] : k_codes[0];
            return {listen_unsupported(code), seconds(delay)};
        }
        case Kind::Cap:  // the peer answered with a Cap; the link carries its reason code
            if (auto cap = cr::cap_from_text(error.detail)) return {std::move(*cap), seconds(60)};
            if (!error.detail.empty()) return {listen_unsupported(error.detail), seconds(60)};
            break;
        default:
            break;
    }
    return {listen_unsupported("audio_capture_failed", {{"detail", error.to_text()}}), seconds(10)};
}

void audio_source_off(AudioCtl& ctl, std::int64_t device) {
    AudioSettings copy;
    {
        std::lock_guard lock(ctl.m_settings_mutex);
        auto it = std::find_if(ctl.m_settings.sources.begin(), ctl.m_settings.sources.end(),
                               [&](const SourcePref& p) { return p.device_id == device; });
        if (it != ctl.m_settings.sources.end())
            it->enabled = false;
        else
            ctl.m_settings.sources.push_back({device, false, 1.0f});
        copy = ctl.m_settings;
    }
    (void)audio_settings_save(ctl.deps.folder, copy);
    k_log_listen.info("link audio: {} sesi telefonda geri alındı; kaynak tercihi kapandı", device);
}

bool audio_listen_opened(AudioCtl& ctl, std::int64_t device, const SessionHandle* session,
                         std::shared_ptr<ls::ChannelSink> sink, std::uint8_t channel) {
    std::lock_guard lock(ctl.m_peers_mutex);
    auto it = ctl.m_peers.find(device);
    if (it == ctl.m_peers.end() || it->second.session.get() != session) return false;
    it->second.sink = std::move(sink);
    it->second.channel = channel;
    return true;
}

void audio_listen_on_message(AudioCtl& ctl, std::int64_t device, std::span<const std::uint8_t> body) {
    auto records = core::link::frame::link_record_read(body);
    if (!records) return;
    // The page hears of a message's notices once, however many it holds.
    bool changed = false;
    for (const auto& r : *records) {
        if (r.kind != k_record_state) continue;
        auto rec = state_rec_read(
            std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
        if (!rec) continue;
        if (rec->state == "failed") {
            cr::Cap cap = rec->cap ? *rec->cap : listen_unsupported("audio_capture_failed");
            // Only a phone companion can take its sound back to the phone.
            if (listen_phone_took_back(cap) && listen_peer_is_phone(ctl, device))
                audio_source_off(ctl, device);
            audio_listen_failed(ctl, device, true, cr::CapKey::AudioSend, std::move(cap),
                                std::chrono::seconds(60));
            return;  // the failure closes the channel: nothing after it counts
        }
        const bool live = rec->state == "live";
        const bool audible = live && audio_is_audible(ctl, device);
        {
            std::lock_guard lock(ctl.m_peers_mutex);
            if (auto it = ctl.m_peers.find(device); it != ctl.m_peers.end()) {
                auto& e = it->second;
                if (live) {
                    e.state = audible ? ShareState::Live : ShareState::Gated;
                    e.cap.reset();
                    e.route.reset();
                    e.view_only = false;
                    for (const auto& [k, v] : rec->detail) {
                        if (k == "route") e.route = v;
                        if (k == "viewOnly") e.view_only = v == "1";
                    }
                } else {
                    e.state = ShareState::Stopped;
                }
            }
        }
        changed = true;
    }
    if (changed) audio_status_emit_for_peer(ctl);
}

void audio_listen_on_close(AudioCtl& ctl, std::int64_t device, std::shared_ptr<SessionHandle> session,
                           const ls::CloseCause& cause) {
    using Kind = ls::CloseCause::Kind;
    const auto hold = cause.kind == Kind::Emergency ? k_emergency_hold : k_close_hold;
    std::weak_ptr<AudioCtl> weak = ctl.weak_from_this();
    // Only the entry of the listen the channel belongs to ends: a stopped listen has left its entry
    // (or the entry holds a newer listen of the device by now), and this side's end of the whole link
    // session ends the listen on it like any other close.
    auto job = [weak, device, session = std::move(session), hold] {
        auto c = weak.lock();
        if (!c) return;
        std::vector<Removed> removed;
        {
            std::lock_guard lock(c->m_peers_mutex);
            auto it = c->m_peers.find(device);
            if (it == c->m_peers.end() || it->second.state == ShareState::Failed || !session ||
                it->second.session != session)
                return;
            removed.push_back({device, nullptr, std::nullopt, std::move(it->second.session),
                               std::move(it->second.receive)});
            c->m_peers.erase(it);
        }
        listen_finish_removed(*c, removed, 0);
        {
            std::lock_guard lock(c->m_retry_mutex);
            c->m_retry_after[device] = c->deps.now() + hold;
        }
        audio_reroute(*c);
        audio_status_emit(*c);
    };
    if (ctl.deps.later)
        ctl.deps.later(std::chrono::milliseconds(0), std::move(job));
    else
        job();
}

void audio_rx_attach(AudioCtl& ctl, std::int64_t device, std::shared_ptr<AudioTask> receive) {
    std::shared_ptr<AudioTask> old;
    {
        std::lock_guard lock(ctl.m_peers_mutex);
        auto it = ctl.m_peers.find(device);
        if (it == ctl.m_peers.end() || !it->second.session) {
            old = std::move(receive);
        } else {
            old = std::move(it->second.receive);
            it->second.receive = std::move(receive);
        }
    }
    if (old) old->stop();
}

}  // namespace velorn::app::link::audio
