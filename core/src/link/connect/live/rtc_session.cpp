// The session object and the applying of received signals. A session applies exactly one remote
// description through signalling (the first offer on the answering side, the first answer on the
// offering side); candidates that come before it are queued and added after it in arrival order.
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "core/src/link/connect/live/rtc_session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/base/log.hpp"
#include "core/src/link/session/session_close.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};
inline constexpr int k_pc_waits = 100;
inline constexpr std::chrono::milliseconds k_pc_wait_step{20};

chan::ChanError stack_error(const Error& e) { return chan::ChanError::text(e.text()); }

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<chan::ChanResult<void>> apply_offer(std::shared_ptr<RtcSession> s,
                                                           std::shared_ptr<rtc::PeerConnection> pc, std::string sdp) {
    if (s->link->initiator) co_return chan::chan_fail(chan::ChanError::proto("unexpected_signal"));
    if (s->remote_desc.load()) co_return chan::ChanResult<void>{};
    rtc::Description offer{rtc::SdpType::Offer, std::move(sdp), {}};  // a local: g++ 12 destroys such a temporary twice
    auto set = co_await pc->set_remote_description(std::move(offer));
    if (!set) co_return chan::chan_fail(stack_error(set.error()));
    if (s->remote_desc.exchange(true)) co_return chan::ChanResult<void>{};
    auto answer = co_await pc->create_answer();
    if (!answer) co_return chan::chan_fail(stack_error(answer.error()));
    auto local = co_await pc->set_local_description(*answer);
    if (!local) co_return chan::chan_fail(stack_error(local.error()));
    if (auto sent = s->signals->send(s->link->session_id, signal::SigAnswer{answer->sdp}); !sent)
        co_return chan::chan_fail(sent.error());
    co_await link_flush_remote_candidates(s, pc);
    auto waiter = s->remote_waiter.take();
    if (waiter) waiter->set();
    co_return chan::ChanResult<void>{};
}

boost::asio::awaitable<chan::ChanResult<void>> apply_answer(std::shared_ptr<RtcSession> s,
                                                            std::shared_ptr<rtc::PeerConnection> pc, std::string sdp) {
    if (!s->link->initiator) co_return chan::chan_fail(chan::ChanError::proto("unexpected_signal"));
    if (s->remote_desc.load()) co_return chan::ChanResult<void>{};
    rtc::Description remote{rtc::SdpType::Answer, std::move(sdp), {}};  // a local: g++ 12 destroys such a temporary twice
    auto set = co_await pc->set_remote_description(std::move(remote));
    if (!set) co_return chan::chan_fail(stack_error(set.error()));
    s->remote_desc.store(true);
    co_await link_flush_remote_candidates(s, pc);
    co_return chan::ChanResult<void>{};
}

boost::asio::awaitable<chan::ChanResult<void>> apply_candidate(std::shared_ptr<RtcSession> s,
                                                               std::shared_ptr<rtc::PeerConnection> pc,
                                                               signal::SigIce ice) {
    rtc::IceCandidate c{ice.sdp_mid.value_or(""), ice.sdp_mline_index.value_or(0), std::move(ice.candidate)};
    if (!s->remote_desc.load()) {
        if (s->pending_candidates.push(std::move(c)) == PendingCandidates::Kept::first_dropped)
            k_log.emit(log::Level::info, "link ice aday: {} aday / {} bayt sınırı doldu, fazlası atılıyor ({})",
                       k_pending_candidates_max, k_pending_candidate_bytes_max, s->link->session_id);
        // A description applied meanwhile has already flushed: add what is queued now.
        if (s->remote_desc.load()) co_await link_flush_remote_candidates(s, pc);
        co_return chan::ChanResult<void>{};
    }
    auto added = co_await pc->add_remote_candidate(std::move(c));
    if (!added) co_return chan::chan_fail(stack_error(added.error()));
    co_return chan::ChanResult<void>{};
}

}  // namespace

RtcSession::RtcSession(RtcSessionInit init)
    : link(std::move(init.link)),
      engine(init.engine),
      ice_servers(std::move(init.ice_servers)),
      relay_only(init.relay_only),
      relay_options(std::move(init.relay_options)),
      local_private(std::move(init.local_private)),
      signals(std::move(init.signals)),
      client(std::move(init.client)),
      registry(std::move(init.registry)),
      timings(init.timings) {
    relay.set(std::move(init.relay));
}

boost::asio::awaitable<chan::ChanResult<void>> RtcSession::apply_signal(signal::Sig sig) {
    co_return co_await link_session_apply_signal(shared_from_this(), std::move(sig));
}

boost::asio::awaitable<void> RtcSession::close(CloseCause cause) {
    co_await session::link_session_close(link, std::move(cause));
    remote_waiter.take();  // a set-up still waiting for the offer ends now (dropped: no offer)
}

void RtcSession::stop_now() {
    session::link_session_stop_now(link);
    remote_waiter.take();
}

boost::asio::awaitable<chan::ChanResult<void>> link_session_apply_signal(std::shared_ptr<RtcSession> s,
                                                                         signal::Sig sig) {
    auto pc = s->pc.get();
    for (int i = 0; !pc && i < k_pc_waits; ++i) {
        co_await sleep_for(k_pc_wait_step);
        pc = s->pc.get();
    }
    if (!pc) co_return chan::chan_fail(chan::ChanError::closed());
    if (auto* offer = std::get_if<signal::SigOffer>(&sig)) co_return co_await apply_offer(s, pc, std::move(offer->sdp));
    if (auto* answer = std::get_if<signal::SigAnswer>(&sig))
        co_return co_await apply_answer(s, pc, std::move(answer->sdp));
    co_return co_await apply_candidate(s, pc, std::get<signal::SigIce>(std::move(sig)));
}

boost::asio::awaitable<void> link_flush_remote_candidates(std::shared_ptr<RtcSession> s,
                                                          std::shared_ptr<rtc::PeerConnection> pc) {
    auto queued = s->pending_candidates.take();
    for (auto& c : queued) {
        auto added = co_await pc->add_remote_candidate(std::move(c));
        if (!added) k_log.emit(log::Level::debug, "link ice aday: {}", added.error().text());
    }
}

}  // namespace velorn::core::link::connect
