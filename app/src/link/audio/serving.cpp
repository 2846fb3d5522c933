// The serving side: deciding a peer's request for this device's sound, the share record while it
// runs, and its ends (capture finished, a take-over, a stop).

#include <nlohmann/json.hpp>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/refusal.hpp"
#include "core/src/base/log.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_context.hpp"

namespace velorn::app::link::audio {

namespace {

inline constexpr log::Target k_log_serve{"app::link::audio"};

constexpr std::uint8_t k_kind_audio = static_cast<std::uint8_t>(ls::ChanKind::Audio);

// Closes a served channel on the session it came on; one that is gone closes nothing.
void serve_close(const std::weak_ptr<ls::LinkHandle>& link, std::uint8_t channel, std::uint8_t code) {
    if (auto on = link.lock()) on->close_channel(channel, code);
}

// A refused request on the audio channel.
std::unique_ptr<ls::ChanHandler> serve_refused(std::weak_ptr<AudioCtl> weak, cr::Cap cap) {
    Refusal r{k_kind_audio, k_record_state, std::move(cap), nullptr};
    if (auto ctl = weak.lock()) r.later = ctl->deps.later;
    return refusal_handler(std::move(r));
}

class ServingHandler final : public ls::ChanHandler {
  public:
    ServingHandler(std::weak_ptr<AudioCtl> ctl, ls::PeerRecord peer, bool gate, std::uint64_t token,
                   bool take_over)
        : m_ctl(std::move(ctl)),
          m_peer(std::move(peer)),
          m_gate(std::make_shared<std::atomic<bool>>(gate)),
          m_token(token),
          m_take_over(take_over) {}
    ~ServingHandler() override { release_pending(); }
    std::uint8_t kind() const override { return k_kind_audio; }

    void on_open(const ls::ChanContext& c) override {
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        bool overtaken = false;
        std::optional<AudioShare> previous;
        {
            std::lock_guard lock(ctl->m_share_mutex);
            if (ctl->m_share_pending && ctl->m_share_pending->token != m_token &&
                ctl->m_share_pending->device != m_peer.device_id) {
                // Another peer's view claim took the share over before this channel opened.
                overtaken = true;
            } else {
                if (ctl->m_share_pending && ctl->m_share_pending->token == m_token)
                    ctl->m_share_pending.reset();
                previous = std::move(ctl->m_share);
                AudioShare share;
                share.peer = m_peer;
                share.gate = m_gate;
                share.token = m_token;
                share.channel_open = true;
                share.channel = c.channel;
                share.link = c.link;
                share.take_over = m_take_over;
                ctl->m_share = std::move(share);
            }
        }
        if (overtaken) {
            m_closed = true;
            serve_close(c.link, c.channel, 0);
            return;
        }
        if (previous && previous->capture) {
            previous->capture->stop();
            // Its capture may take a moment to put the sound setup back: not on the link's thread.
            if (ctl->deps.later)
                ctl->deps.later(std::chrono::milliseconds(0),
                                [old = std::make_shared<AudioShare>(std::move(*previous))] {});
        }
        if (ctl->deps.later) {
            std::weak_ptr<AudioCtl> weak = m_ctl;
            ctl->deps.later(std::chrono::milliseconds(0), [weak] {
                if (auto strong = weak.lock()) audio_session_run(*strong);
            });
        }
        audio_status_emit(*ctl);
        if (!ctl->deps.start_capture) return;
        auto capture = ctl->deps.start_capture(ctl, ShareStart{m_token, m_peer, c.sink, c.channel, m_gate, m_take_over});
        if (!capture) return;
        bool keep = false;
        {
            std::lock_guard lock(ctl->m_share_mutex);
            if (ctl->m_share && ctl->m_share->token == m_token && ctl->m_share->channel_open && !m_closed) {
                ctl->m_share->capture = capture;
                keep = true;
            }
        }
        if (!keep) capture->stop();
    }

    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t) override {
        auto records = core::link::frame::link_record_read(body);
        if (!records) return {};
        bool changed = false;
        for (const auto& r : *records)
            if (r.kind == k_record_gate && !r.payload.empty()) {
                const bool open = r.payload[0] != 0;
                changed = m_gate->exchange(open) != open || changed;
            }
        if (auto ctl = m_ctl.lock(); ctl && changed) audio_status_emit_for_peer(*ctl);
        return {};
    }

    void on_close(const ls::CloseCause&) override {
        m_closed = true;
        release_pending();
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        std::shared_ptr<AudioTask> capture;
        bool ours = false;
        {
            std::lock_guard lock(ctl->m_share_mutex);
            if (ctl->m_share && ctl->m_share->token == m_token) {
                ours = true;
                ctl->m_share->channel_open = false;
                capture = ctl->m_share->capture;
            }
        }
        // The capture task ends the share; without one the share ends here.
        if (capture)
            capture->stop();
        else if (ours)
            audio_share_end(*ctl, m_peer.device_id, m_token);
    }

  private:
    void release_pending() {
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        std::lock_guard lock(ctl->m_share_mutex);
        if (ctl->m_share_pending && ctl->m_share_pending->token == m_token) ctl->m_share_pending.reset();
    }

    std::weak_ptr<AudioCtl> m_ctl;
    ls::PeerRecord m_peer;
    std::shared_ptr<std::atomic<bool>> m_gate;
    std::uint64_t m_token;
    bool m_take_over;
    bool m_closed = false;  // the session calls a handler's operations one at a time
};

cr::Cap serve_refusal(std::string code, cr::StringMap params = {}) {
    return cr::CapUnsupported{{std::move(code), std::move(params)}, std::nullopt};
}

class AudioChannelService final : public ls::ChannelService {
  public:
    std::uint8_t kind() const override { return k_kind_audio; }

    std::expected<std::unique_ptr<ls::ChanHandler>, cr::Cap> accept(const ls::PeerRecord& peer,
                                                                    std::string_view label) override {
        auto ctl = audio_ctl_get();
        if (!ctl) return std::unexpected(serve_refusal("not_in_build"));
        const auto params = open_params_read(label).value_or(OpenParams{});
        const bool listen = audio_settings_get(*ctl).listen;
        std::weak_ptr<AudioCtl> weak = ctl;
        if (audio_is_viewed(*ctl, peer.device_id))
            return serve_refused(weak, serve_refusal("audio_peer_viewing"));
        // A view claim counts only while this device serves the requester a screen channel.
        const bool view = params.view && ctl->deps.screen_open && ctl->deps.screen_open(peer.device_id);
        if (params.view && !view)
            k_log_serve.info("link audio: {} görüntüleme bildirdi ama ekran kanalı yok", peer.device_id);
        if (!view && listen)
            return serve_refused(weak, serve_refusal("audio_listener_busy"));
        const auto token = ctl->m_share_tokens.fetch_add(1);
        std::optional<AudioShare> old;
        {
            // The check and the reservation in one lock: two peers asking at once cannot both get it.
            std::lock_guard lock(ctl->m_share_mutex);
            std::optional<std::pair<std::int64_t, std::string>> served;
            if (ctl->m_share)
                served.emplace(ctl->m_share->peer.device_id, ctl->m_share->peer.name);
            else if (ctl->m_share_pending)
                served.emplace(ctl->m_share_pending->device, ctl->m_share_pending->name);
            const bool other = served && served->first != peer.device_id;
            if (other && !view) {
                auto name = served->second;
                return serve_refused(weak, serve_refusal("audio_already_shared", {{"device", name}}));
            }
            if (other && ctl->m_share && ctl->m_share->peer.device_id != peer.device_id) {
                old = std::move(ctl->m_share);
                ctl->m_share.reset();
            }
            ctl->m_share_pending = AudioCtl::ShareReserved{peer.device_id, token, peer.name};
        }
        if (old) {
            if (old->capture) old->capture->stop();
            if (old->channel_open && ctl->deps.later)
                ctl->deps.later(std::chrono::milliseconds(0),
                                [link = old->link, ch = old->channel] { serve_close(link, ch, 0); });
            if (ctl->deps.later)  // dropped off the link's thread: its capture ends there
                ctl->deps.later(std::chrono::milliseconds(0),
                                [record = std::make_shared<AudioShare>(std::move(*old))] {});
        }
        return std::make_unique<ServingHandler>(weak, peer, params.gate, token, listen && view);
    }
};

}  // namespace

std::shared_ptr<ls::ChannelService> audio_channel_service() {
    return std::make_shared<AudioChannelService>();
}

void audio_share_end(AudioCtl& ctl, std::int64_t, std::uint64_t token) {
    std::optional<AudioShare> share;
    {
        std::lock_guard lock(ctl.m_share_mutex);
        if (ctl.m_share && ctl.m_share->token == token) {
            share = std::move(ctl.m_share);
            ctl.m_share.reset();
        }
    }
    if (share && share->channel_open) serve_close(share->link, share->channel, 0);
    audio_status_emit(ctl);
}

void audio_share_update(AudioCtl& ctl, std::uint64_t token, std::optional<std::string> route, bool sending) {
    {
        std::lock_guard lock(ctl.m_share_mutex);
        if (!ctl.m_share || ctl.m_share->token != token) return;
        ctl.m_share->route = std::move(route);
        ctl.m_share->sending = sending;
    }
    audio_status_emit(ctl);
}

bool audio_share_end_unviewed(AudioCtl& ctl) {
    if (!ctl.deps.screen_open) return false;
    std::optional<std::pair<std::int64_t, std::uint64_t>> claimed;
    {
        std::lock_guard lock(ctl.m_share_mutex);
        if (ctl.m_share && ctl.m_share->take_over) claimed.emplace(ctl.m_share->peer.device_id, ctl.m_share->token);
    }
    if (!claimed || ctl.deps.screen_open(claimed->first)) return false;
    std::optional<AudioShare> share;
    {
        std::lock_guard lock(ctl.m_share_mutex);
        if (!ctl.m_share || ctl.m_share->token != claimed->second) return false;
        share = std::move(ctl.m_share);
        ctl.m_share.reset();
    }
    k_log_serve.info("link audio: {} ekran kanalı kapandı, görüntüleme paylaşımı bitiyor", claimed->first);
    if (share->capture) share->capture->stop();
    if (share->channel_open) serve_close(share->link, share->channel, 0);
    if (ctl.deps.later)
        ctl.deps.later(std::chrono::milliseconds(0), [record = std::make_shared<AudioShare>(std::move(*share))] {});
    audio_status_emit(ctl);
    return true;
}

void audio_share_stop(AudioCtl& ctl, std::uint8_t close_code) {
    std::optional<AudioShare> share;
    {
        std::lock_guard lock(ctl.m_share_mutex);
        share = std::move(ctl.m_share);
        ctl.m_share.reset();
    }
    if (share) {
        if (share->capture) share->capture->stop();
        if (share->channel_open) serve_close(share->link, share->channel, close_code);
        // Its capture may take a moment to put the sound setup back: not on the caller's thread (a
        // view's or the link's).
        if (ctl.deps.later)
            ctl.deps.later(std::chrono::milliseconds(0), [record = std::make_shared<AudioShare>(std::move(*share))] {});
    }
    audio_status_emit(ctl);
}

}  // namespace velorn::app::link::audio
