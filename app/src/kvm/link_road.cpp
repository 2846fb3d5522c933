#include "app/src/kvm/link_road.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "core/src/link/session/link_handle.hpp"

namespace velorn::app::kvm {
namespace {

namespace kr = core::kvm::relay;
using core::link::session::CloseCause;
using link::chan::input::InputTransport;

class LinkTransport final : public kr::RelayTransport {
public:
    explicit LinkTransport(std::shared_ptr<InputTransport> transport) : m_transport(std::move(transport)) {}

    // Written from the session loop itself while the line is idle: one hand-off, to the link's stack.
    boost::asio::awaitable<kr::ChanResult<void>> send(kr::Bytes frame) override {
        auto transport = m_transport;
        co_return co_await transport->send(frame);
    }

    // Once this side closed the channel (its own end, an emergency stop, a revoke), the frames left
    // in it are not taken: none of them reaches the injection before the session's reset. A peer's
    // own close still delivers what it sent before it (its End among them).
    boost::asio::awaitable<kr::ChanResult<kr::Inbound>> recv() override {
        auto frame = co_await m_transport->recv();
        if (!frame || m_transport->state->closed_here()) co_return core::link::chan::chan_fail(kr::ChanError::closed());
        co_return kr::Inbound{std::move(*frame), false};
    }

    std::uint8_t path() const override { return m_transport->path(); }

private:
    std::shared_ptr<InputTransport> m_transport;
};

std::string cause_text(const CloseCause& c) {
    switch (c.kind) {
        case CloseCause::Kind::Failed: return "failed";
        case CloseCause::Kind::Local: return "local";
        case CloseCause::Kind::Peer: return fmt::format("peer {}", c.code);
        case CloseCause::Kind::Emergency: return "emergency";
        case CloseCause::Kind::SessionEnded: return "session ended";
        case CloseCause::Kind::Transport: return "transport";
    }
    return "?";
}

}  // namespace

std::pair<std::string, std::string> kvm_link_close_reason(const std::optional<CloseCause>& cause) {
    if (!cause) return {"link_closed", "none"};
    std::string reason = "link_closed";
    if (cause->kind == CloseCause::Kind::Emergency) {
        reason = "user_stopped";
    } else if (cause->kind == CloseCause::Kind::Peer && cause->code == 5) {
        reason = "busy";
    } else if (cause->kind == CloseCause::Kind::Peer && cause->code == 8) {
        reason = "peer_stopped";
    }
    return {reason, cause_text(*cause)};
}

void kvm_link_close_unopened(const std::shared_ptr<link::chan::input::InputLinkState>& state, const Error& why) {
    // The input channel closes on its link (its closer, set as it opened), so the peer hears of it.
    link::chan::input::input_chan_close(state, why.code == "input_refused" ? 5 : 0);
}

kr::LinkRoad kvm_link_road(std::shared_ptr<InputTransport> transport) {
    kr::LinkRoad road;
    road.transport = std::make_shared<LinkTransport>(transport);
    road.close = [state = transport->state] { link::chan::input::input_chan_close(state, 0); };
    road.close_state = [state = transport->state] {
        // The peer sent faster than the session read: it ends as the other full queues end it.
        if (state->overflowed()) return std::pair<std::string, std::string>{"rate_limited", "queue full"};
        return kvm_link_close_reason(link::chan::input::input_chan_close_reason(*state));
    };
    return road;
}

}  // namespace velorn::app::kvm
