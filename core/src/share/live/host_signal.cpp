#include "core/src/share/live/host_signal.hpp"

#include <nlohmann/json.hpp>

#include "core/src/share/signal_records.hpp"

namespace velorn::core::share {
namespace {

namespace lr = link::rtc;

lr::PeerEvents viewer_events(const HostSignalDeps& deps, const std::shared_ptr<P2pHost>& host,
                             const std::string& from, const std::string& user, const std::string& session,
                             const std::shared_ptr<StopSignal>& stop) {
    lr::PeerEvents events;
    const std::string code = host->settings().code;
    events.on_candidate = [emit = deps.emit_signal, code, from, session](std::optional<lr::IceCandidate> c) {
        if (!c || !emit) return;
        CandidateRecord record{c->candidate, c->sdp_mid, static_cast<std::uint16_t>(c->sdp_mline_index)};
        emit(code, from, signal_ice(session, record));
    };
    events.on_state = [report = deps.on_state, code, from, user](lr::StateChange change) {
        if (report) report(code, from, user, std::move(change));
    };
    if (deps.channel_handler) events.on_channel = deps.channel_handler(host, stop);
    return events;
}

boost::asio::awaitable<Result<void>> answer_offer(const HostSignalDeps& deps, std::shared_ptr<P2pHost> host,
                                                  std::string from, std::string user, SignalTexts offer) {
    auto slot = host->reserve(from, user);
    if (!slot) co_return std::unexpected(slot.error());
    if (!host->admitted(user)) {
        if (!deps.ask_admission) co_return Result<void>{};
        const bool yes = co_await deps.ask_admission(*host, *slot, user);
        if (!yes) co_return Result<void>{};  // refused: never answered
        // An offer that ended while its user was asked (the share stopped or the viewer was dropped; the
        // question then closes as a no) serves nothing.
        if (!host->admit(user, *slot)) co_return Result<void>{};
    }

    const ShareSettings& settings = host->settings();
    lr::PeerConfig config;
    config.ice_servers = settings.ice_servers;
    config.policy = settings.relay_only ? lr::IcePolicy::RelayOnly : lr::IcePolicy::All;
    config.name = settings.code + "/" + from;
    P2pViewer viewer;
    viewer.session = offer.session;
    viewer.user = user;
    // (Temporaries stay out of co_await expressions: g++ 12 may destroy them twice.)
    lr::PeerEvents events = viewer_events(deps, host, from, user, offer.session, viewer.stop);
    auto made = co_await deps.engine->create_peer(std::move(config), std::move(events));
    if (!made) co_return fail(Error::message(made.error().text()));
    viewer.peer = std::move(*made);

    auto failed = [&viewer](const Error& e) {
        p2p_close_peer(viewer, "offer failed");
        return fail(Error::message(e.text()));
    };
    lr::Description offered{lr::SdpType::Offer, offer.sdp, {}};
    auto remote = co_await viewer.peer->set_remote_description(std::move(offered));
    if (!remote) co_return failed(remote.error());
    auto answer = co_await viewer.peer->create_answer();
    if (!answer) co_return failed(answer.error());
    auto local = co_await viewer.peer->set_local_description(*answer);
    if (!local) co_return failed(local.error());

    auto peer = viewer.peer;
    auto replaced = host->record(std::move(*slot), std::move(viewer));
    if (replaced && replaced->peer == peer) {
        p2p_close_peer(*replaced, "share stopped");  // the share stopped while this offer was answered
        co_return Result<void>{};
    }
    if (replaced) p2p_close_peer(*replaced, "renewed");
    if (deps.emit_signal)
        deps.emit_signal(settings.code, from, signal_description("answer", offer.session, answer->sdp));
    co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> p2p_host_signal(const HostSignalDeps& deps,
                                                     std::shared_ptr<P2pHost> host, std::string from,
                                                     std::optional<std::string> from_user,
                                                     nlohmann::json payload) {
    if (from.empty()) co_return Result<void>{};
    SignalTexts signal = p2p_read_signal(payload);
    if (signal.type == "offer") {
        if (!from_user || from_user->empty()) co_return Result<void>{};
        co_return co_await answer_offer(deps, std::move(host), std::move(from), std::move(*from_user),
                                        std::move(signal));
    }
    if (signal.type == "ice") {
        auto peer = host->peer_for(from, signal.session);
        if (!peer) co_return Result<void>{};
        CandidateRecord record = p2p_read_candidate(payload);
        lr::IceCandidate candidate{record.sdp_mid.value_or(""), record.sdp_mline_index.value_or(0),
                                   record.candidate};
        co_await peer->add_remote_candidate(
            std::move(candidate));  // a candidate the stack refuses is dropped
        co_return Result<void>{};
    }
    if (signal.type == "bye") {
        if (auto viewer = host->remove(from, signal.session)) p2p_close_peer(*viewer, "bye");
    }
    co_return Result<void>{};
}

}  // namespace velorn::core::share
