#include "core/src/link/bulk/port_listeners.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace velorn::core::link::bulk {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Rounds of picking a port that is free at every address.
constexpr int k_port_rounds = 8;

std::unique_ptr<tcp::acceptor> listen_at(const asio::any_io_executor& ex, const tcp::endpoint& at,
                                         boost::system::error_code& ec) {
    auto acceptor = std::make_unique<tcp::acceptor>(ex);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return acceptor;
}

}  // namespace

struct PortListeners::State {
    explicit State(const asio::any_io_executor& ex) : executor(ex), wake(ex) {}
    struct Arrival {
        std::size_t from;
        boost::system::error_code error;
        tcp::socket socket;
    };
    asio::any_io_executor executor;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::deque<Arrival> arrivals;  // at most one per listener: each accepts again once its arrival is taken
    asio::steady_timer wake;       // the deadline, cut short by an arrival
    bool closed = false;
};

PortListeners::PortListeners(std::shared_ptr<State> state, std::uint16_t port)
    : m_state(std::move(state)), m_port(port) {}

PortListeners::~PortListeners() { close(); }

std::expected<std::unique_ptr<PortListeners>, ListenFailure> PortListeners::open(
    const asio::any_io_executor& ex, const asio::ip::address& first, const std::vector<asio::ip::address>& others) {
    for (int round = 1;; ++round) {
        auto state = std::make_shared<State>(ex);
        boost::system::error_code ec;
        auto primary = listen_at(ex, {first, 0}, ec);
        if (!primary) return std::unexpected(ListenFailure{ec});
        const auto port = primary->local_endpoint(ec).port();
        if (ec) return std::unexpected(ListenFailure{ec, true});
        state->acceptors.push_back(std::move(primary));
        bool taken = false;
        std::vector<asio::ip::address> seen{first};
        for (const auto& address : others) {
            if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
            seen.push_back(address);
            auto acceptor = listen_at(ex, {address, port}, ec);
            if (ec == asio::error::address_in_use && round < k_port_rounds) {
                taken = true;
                break;
            }
            if (acceptor) state->acceptors.push_back(std::move(acceptor));
        }
        if (taken) continue;  // this round's listeners close with `state`
        std::unique_ptr<PortListeners> out(new PortListeners(std::move(state), port));
        for (std::size_t i = 0; i < out->m_state->acceptors.size(); ++i) out->arm(i);
        return out;
    }
}

std::vector<asio::ip::address> PortListeners::addresses() const {
    std::vector<asio::ip::address> out;
    for (const auto& a : m_state->acceptors) {
        boost::system::error_code ec;
        const auto at = a->local_endpoint(ec);
        if (!ec) out.push_back(at.address());
    }
    return out;
}

void PortListeners::arm(std::size_t index) {
    m_state->acceptors[index]->async_accept([state = m_state, index](boost::system::error_code ec, tcp::socket peer) {
        if (state->closed) return;
        state->arrivals.push_back({index, ec, std::move(peer)});
        state->wake.cancel();
    });
}

asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> PortListeners::accept_until(
    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (m_state->closed) co_return std::pair{asio::error::make_error_code(asio::error::operation_aborted),
                                                 tcp::socket(m_state->executor)};
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::pair{asio::error::make_error_code(asio::error::timed_out), tcp::socket(m_state->executor)};
        if (!m_state->arrivals.empty()) {
            auto arrival = std::move(m_state->arrivals.front());
            m_state->arrivals.pop_front();
            if (!arrival.error) arm(arrival.from);
            co_return std::pair{arrival.error, std::move(arrival.socket)};
        }
        boost::system::error_code ec;
        m_state->wake.expires_at(deadline);
        co_await m_state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void PortListeners::close() {
    if (m_state) close_state(*m_state);
}

void PortListeners::close_state(State& state) {
    if (state.closed) return;
    state.closed = true;
    boost::system::error_code ignored;
    for (auto& a : state.acceptors) a->close(ignored);
    state.wake.cancel();
    state.arrivals.clear();
}

std::function<void()> PortListeners::closer() const {
    return [weak = std::weak_ptr<State>(m_state)] {
        auto state = weak.lock();
        if (!state) return;
        asio::post(state->executor, [state] { close_state(*state); });
    };
}

}  // namespace velorn::core::link::bulk
