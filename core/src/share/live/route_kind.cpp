#include "core/src/share/live/route_kind.hpp"

namespace velorn::core::share {

boost::asio::awaitable<std::optional<std::string>> p2p_route_kind(
    std::shared_ptr<link::rtc::PeerConnection> peer) {
    namespace lr = link::rtc;
    if (!peer) co_return std::nullopt;
    auto pair = co_await peer->selected_pair();
    if (!pair || !*pair) co_return std::nullopt;
    auto is = [&](lr::CandidateType type) {
        return (*pair)->local.type == type || (*pair)->remote.type == type;
    };
    if (is(lr::CandidateType::Relay)) co_return "relay";
    if (is(lr::CandidateType::Srflx) || is(lr::CandidateType::Prflx)) co_return "srflx";
    co_return "host";
}

}  // namespace velorn::core::share
