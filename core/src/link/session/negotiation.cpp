#include "core/src/link/session/negotiation.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/frame/desc_body.hpp"
#include "core/src/link/session/session_close.hpp"
#include "core/src/link/session/waits.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::link::session {
namespace {

constexpr log::Target k_log{"velorn_core::link::session"};
constexpr int k_attempts = 4;
constexpr std::size_t k_reject_reason_chars = 200;

// The stack's own words for an error.
std::string stack_text(const Error& e) { return e.detail.empty() ? e.code : e.detail; }

chan::ChanError with_prefix(const char* prefix, const Error& e) {
    return chan::ChanError::text(std::string(prefix) + stack_text(e));
}

// At most `n` characters of UTF-8 text, never splitting one.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    std::size_t chars = 0;
    while (at < text.size() && chars < n) {
        const auto c = static_cast<unsigned char>(text[at]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        at = std::min(text.size(), at + len);
        ++chars;
    }
    return text.substr(0, at);
}

template <class T>
std::optional<ctx::Completer<T>> take_waiter(Locked<std::optional<ctx::Completer<T>>>& slot) {
    return slot.with([](std::optional<ctx::Completer<T>>& w) { return std::exchange(w, std::nullopt); });
}

template <class T>
ctx::Pending<T> install_waiter(Locked<std::optional<ctx::Completer<T>>>& slot) {
    ctx::Completer<T> fresh;
    auto pending = fresh.pending();
    auto old = slot.with([&](std::optional<ctx::Completer<T>>& w) { return std::exchange(w, std::move(fresh)); });
    return pending;  // an older waiter, dropped here, ends its wait without a value
}

void tell_media_renegotiated(LinkSession& s) {
    if (auto media = s.media.get()) media_tx::media_tx_renegotiated(*media);
}

std::string error_text(const OfferResult& r) {
    if (std::holds_alternative<Glare>(r)) return "glare";
    if (auto* e = std::get_if<chan::ChanError>(&r)) return e->to_text();
    return "applied";
}

// An offer made, set and sent under the description lock (a peer's offer handled meanwhile would
// find this side stable, and applying it would drop this offer); the wait for its reply, or why
// there is none.
using OfferSent = std::variant<ctx::Pending<NegoReply>, OfferResult>;
boost::asio::awaitable<OfferSent> offer_made_and_sent(std::shared_ptr<LinkSession> s,
                                                      std::shared_ptr<SessionPeer> peer) {
    co_await ctx::async_lock(s->descriptions);
    ctx::AsyncMutexGuard held(s->descriptions);
    auto offer = co_await peer->create_offer();
    if (!offer) co_return OfferResult{with_prefix("offer: ", offer.error())};
    auto body = frame::link_desc_encode("offer", *offer, s->peer_has(k_peer_deflate));
    if (!body) {
        k_log.warn("link {}: teklif çok büyük ({} bayt SDP): {}", s->peer_id, offer->size(), body.error().to_text());
        co_return OfferResult{body.error()};
    }
    auto parts = frame::link_desc_parts(*body);
    if (!parts) {
        k_log.warn("link {}: teklif çok büyük ({} bayt SDP): {}", s->peer_id, offer->size(), parts.error().to_text());
        co_return OfferResult{parts.error()};
    }
    auto local = co_await peer->set_local(SdpKind::Offer, *offer);
    if (!local) co_return OfferResult{with_prefix("set_local: ", local.error())};
    auto reply = install_waiter(s->offer_waiter);
    for (auto& part : *parts) {
        if (auto sent = s->send_records({std::move(part)}); !sent) {
            take_waiter(s->offer_waiter);
            co_return OfferResult{sent.error()};
        }
    }
    co_return OfferSent{std::move(reply)};
}

// Answer procedure for a received offer.
boost::asio::awaitable<chan::ChanResult<void>> answer_offer(std::shared_ptr<LinkSession> s,
                                                            std::shared_ptr<SessionPeer> peer, std::string sdp) {
    if (co_await peer->signaling_state() == SignalingState::HaveLocalOffer) {
        // Both sides offered at once: the smaller device id's offer wins; the other side drops its own.
        if (s->local_id < s->peer_id) co_return chan::chan_fail(chan::ChanError::text("glare"));
        auto rolled = co_await peer->rollback();
        if (!rolled) co_return chan::chan_fail(with_prefix("set_local: ", rolled.error()));
        take_waiter(s->offer_waiter);  // this side's own exchange ends with glare and tries again later
    }
    auto remote = co_await peer->set_remote(SdpKind::Offer, std::move(sdp));
    if (!remote) {
        if (remote.error().code == "bad_sdp") co_return chan::chan_fail(chan::ChanError::text(stack_text(remote.error())));
        co_return chan::chan_fail(with_prefix("set_remote: ", remote.error()));
    }
    auto answer = co_await peer->create_answer();
    if (!answer) co_return chan::chan_fail(with_prefix("answer: ", answer.error()));
    auto local = co_await peer->set_local(SdpKind::Answer, *answer);
    if (!local) co_return chan::chan_fail(with_prefix("set_local: ", local.error()));
    auto sent = link_desc_send(*s, "answer", *answer);
    if (sent) tell_media_renegotiated(*s);
    co_return sent;
}

// The attempts of one renegotiation, under the negotiation lock; none on success.
boost::asio::awaitable<std::optional<chan::ChanError>> renegotiate_attempts(std::shared_ptr<LinkSession> s) {
    const bool ask = s->local_id >= s->peer_id && s->peer_has(k_peer_permission_exchange);
    for (int i = 0; i < k_attempts; ++i) {
        if (s->closing.load()) co_return chan::ChanError::closed();
        auto peer = s->peer_conn.get();
        if (!peer) co_return chan::ChanError::closed();
        if (ask) {
            auto granted = install_waiter(s->may_waiter);
            if (auto sent = link_desc_send(*s, "may", ""); !sent) co_return sent.error();
            auto answer = co_await wait_answer(granted, s->timings.may_reply);
            if (!answer || !*answer) {
                take_waiter(s->may_waiter);
                co_return chan::ChanError::text("nego_no_grant");
            }
            if (!**answer) {
                co_await pause_for(s->timings.nogo_step * (i + 1));
                continue;
            }
        }
        auto result = co_await link_offer_exchange(s, peer);
        if (ask && !std::holds_alternative<std::monostate>(result)) (void)link_desc_send(*s, "skip", "");
        if (std::holds_alternative<std::monostate>(result)) co_return std::nullopt;
        if (auto* e = std::get_if<chan::ChanError>(&result)) co_return *e;
        co_await pause_for(s->timings.glare_step * (i + 1));
    }
    co_return chan::ChanError::text("renegotiate_glare");
}

boost::asio::awaitable<void> retry_later(std::weak_ptr<LinkSession> weak, std::chrono::milliseconds wait) {
    co_await pause_for(wait);
    if (auto s = weak.lock(); s && !s->closing.load()) link_renegotiate_schedule(s);
}

boost::asio::awaitable<void> grant_under_lock(std::shared_ptr<LinkSession> s) {
    auto peer = s->peer_conn.get();
    if (!peer) co_return;
    if (co_await peer->signaling_state() == SignalingState::HaveLocalOffer) {
        auto settled = co_await link_offer_exchange(s, peer);
        if (!std::holds_alternative<std::monostate>(settled))
            k_log.info("link {}: izin öncesi yarım tur tamamlanamadı: {}", s->peer_id, error_text(settled));
    }
    if (co_await peer->signaling_state() != SignalingState::Stable) {
        (void)link_desc_send(*s, "nogo", "");
        co_return;
    }
    auto offered = install_waiter(s->permitted_waiter);
    if (auto sent = link_desc_send(*s, "go", ""); !sent) {
        take_waiter(s->permitted_waiter);
        co_return;
    }
    auto came = co_await wait_answer(offered, s->timings.permitted_offer);
    if (!came) k_log.info("link {}: izin verilen teklif gelmedi", s->peer_id);
    take_waiter(s->permitted_waiter);
}

// Counts the grant out of `grants_waiting` however it ends.
boost::asio::awaitable<void> grant_offer_counted(std::shared_ptr<LinkSession> s) {
    struct Leave {
        LinkSession& s;
        ~Leave() { s.grants_waiting.fetch_sub(1); }
    } leave{*s};
    co_await link_grant_offer(s);
}

}  // namespace

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

chan::ChanResult<void> link_desc_send(LinkSession& s, std::string_view type, std::string_view sdp) {
    auto body = frame::link_desc_encode(type, sdp, s.peer_has(k_peer_deflate));
    if (!body) return chan::chan_fail(body.error());
    auto parts = frame::link_desc_parts(*body);
    if (!parts) return chan::chan_fail(parts.error());
    for (auto& part : *parts) {
        if (auto sent = s.send_records({std::move(part)}); !sent) return sent;
    }
    return {};
}

boost::asio::awaitable<OfferResult> link_offer_exchange(std::shared_ptr<LinkSession> s,
                                                        std::shared_ptr<SessionPeer> peer) {
    auto sent = co_await offer_made_and_sent(s, peer);
    if (auto* failed = std::get_if<OfferResult>(&sent)) co_return std::move(*failed);
    auto got = co_await wait_answer(std::get<ctx::Pending<NegoReply>>(sent), s->timings.offer_reply);
    if (!got) {
        take_waiter(s->offer_waiter);
        co_return chan::ChanError::timeout();
    }
    if (!*got) co_return Glare{};
    const NegoReply& answer = **got;
    if (!answer.answered) {
        if (answer.text.starts_with("glare")) co_return Glare{};
        co_return chan::ChanError::text("remote_rejected: " + answer.text);
    }
    co_await ctx::async_lock(s->descriptions);
    ctx::AsyncMutexGuard held(s->descriptions);
    auto remote = co_await peer->set_remote(SdpKind::Answer, answer.text);
    if (!remote) {
        if (remote.error().code == "bad_sdp") co_return chan::ChanError::text(stack_text(remote.error()));
        co_return with_prefix("set_remote: ", remote.error());
    }
    tell_media_renegotiated(*s);
    co_return std::monostate{};
}

boost::asio::awaitable<void> link_desc_handle(std::shared_ptr<LinkSession> s, Bytes body) {
    auto fail = [&](const chan::ChanError& e) { k_log.warn("link renegotiate: {}", e.to_text()); };
    auto decoded = frame::link_desc_decode(body);
    if (!decoded) {
        (void)link_desc_send(*s, "reject", decoded.error().to_text());
        co_return fail(decoded.error());
    }
    auto msg = parse_json_or_discarded(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (msg.is_discarded() || !msg.is_object()) co_return fail(chan::ChanError::proto("sdp_json"));
    std::string sdp;
    if (auto it = msg.find("sdp"); it != msg.end() && it->is_string()) sdp = it->get<std::string>();
    auto peer = s->peer_conn.get();
    if (!peer) co_return fail(chan::ChanError::closed());
    auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) co_return fail(chan::ChanError::proto("sdp_type"));
    const std::string type = type_it->get<std::string>();

    if (type == "offer") {
        auto answered = co_await answer_offer(s, peer, std::move(sdp));
        if (auto w = take_waiter(s->permitted_waiter)) w->set();
        if (answered) co_return;
        const auto text = answered.error().to_text();
        (void)link_desc_send(*s, "reject", text);
        if (co_await peer->signaling_state() == SignalingState::HaveRemoteOffer)
            k_log.warn("link {}: uzak teklif yarım kaldı (have-remote-offer): {}", s->peer_id, text);
        co_return fail(answered.error());
    }
    if (type == "answer" || type == "reject") {
        if (auto w = take_waiter(s->offer_waiter))
            w->set(NegoReply{type == "answer", type == "answer" ? sdp : first_chars(sdp, k_reject_reason_chars)});
        co_return;
    }
    if (type == "may") {
        // A peer asks again only after its earlier "may" was answered or timed out: more than a
        // few waiting is a flood, answered "nogo" at once rather than queued.
        if (s->grants_waiting.fetch_add(1) >= k_grants_waiting_max) {
            s->grants_waiting.fetch_sub(1);
            (void)link_desc_send(*s, "nogo", "");
            co_return;
        }
        ctx::core_spawn(grant_offer_counted(s));
        co_return;
    }
    if (type == "go" || type == "nogo") {
        if (auto w = take_waiter(s->may_waiter)) w->set(type == "go");
        co_return;
    }
    if (type == "skip") {
        if (auto w = take_waiter(s->permitted_waiter)) w->set();
        co_return;
    }
    fail(chan::ChanError::proto("sdp_type"));
}

void link_renegotiate_schedule(const std::shared_ptr<LinkSession>& s) {
    if (s->renegotiation_scheduled.exchange(true)) return;
    ctx::core_spawn(link_renegotiate(s));
}

std::function<void()> link_renegotiate_on_change(const std::shared_ptr<LinkSession>& session) {
    std::weak_ptr<LinkSession> weak = session;
    return [weak] {
        if (auto s = weak.lock()) link_renegotiate_schedule(s);
    };
}

boost::asio::awaitable<void> link_renegotiate(std::shared_ptr<LinkSession> s) {
    auto locked = s->negotiation.lock();
    co_await ctx::async_join(locked);
    s->renegotiation_scheduled.store(false);
    auto failed = co_await renegotiate_attempts(s);
    s->negotiation.unlock();

    if (!failed) {
        s->renegotiation_failures.store(0);
        co_return;
    }
    if (failed->kind != chan::ChanError::Kind::Closed) {
        const auto n = s->renegotiation_failures.fetch_add(1) + 1;
        bool unstable = false;
        if (auto peer = s->peer_conn.get()) unstable = co_await peer->signaling_state() != SignalingState::Stable;
        k_log.warn("link {}: medya yeniden müzakere başarısız ({}. kez, kararlı değil: {}): {}", s->peer_id, n,
                   unstable ? "true" : "false", failed->to_text());
        if (!s->closing.load()) {
            if (n < k_renegotiate_max_failures) {
                ctx::core_spawn(retry_later(s, s->timings.retry_step * n));
            } else {
                // Both sides stuck in a negotiation that never settles: a fresh session does.
                ctx::core_spawn(link_session_close(s, CloseCause::transport()));
            }
        }
    }
    k_log.warn("link medya yeniden müzakere: {}", failed->to_text());
}

boost::asio::awaitable<void> link_grant_offer(std::shared_ptr<LinkSession> s) {
    auto locked = s->negotiation.lock();
    co_await ctx::async_join(locked);
    co_await grant_under_lock(s);
    s->negotiation.unlock();
}

}  // namespace velorn::core::link::session
