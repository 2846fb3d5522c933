#pragma once
// TCP listeners on one port at several addresses of this device; their connections are taken one at
// a time, until a deadline.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

namespace velorn::core::link::bulk {

struct ListenFailure {
    boost::system::error_code error;
    bool reading_port = false;  // listening worked, reading the chosen port did not
};

class PortListeners {
  public:
    // Listens at `first` on a port the system picks, then at that port on each of `others`. A port
    // already taken at one of them picks a new one (a few times); an address that cannot be listened
    // on for another reason is left out. Only listening at `first` can fail. Every operation runs on
    // `ex` (a strand), the caller's coroutine included.
    static std::expected<std::unique_ptr<PortListeners>, ListenFailure> open(
        const boost::asio::any_io_executor& ex, const boost::asio::ip::address& first,
        const std::vector<boost::asio::ip::address>& others);
    ~PortListeners();
    PortListeners(const PortListeners&) = delete;
    PortListeners& operator=(const PortListeners&) = delete;

    std::uint16_t port() const { return m_port; }
    // The addresses listened on, `first` at the front.
    std::vector<boost::asio::ip::address> addresses() const;

    // The next connection to any of the listeners, or the error of accepting it; `timed_out` once
    // `deadline` has passed.
    boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_until(
        std::chrono::steady_clock::time_point deadline);

    // Idempotent; later connections are refused by the system.
    void close();
    // Closes them from any thread (on their executor), and a waiting accept_until returns
    // operation_aborted; nothing once they are gone.
    std::function<void()> closer() const;

  private:
    struct State;
    PortListeners(std::shared_ptr<State> state, std::uint16_t port);
    void arm(std::size_t index);
    static void close_state(State& state);

    std::shared_ptr<State> m_state;  // shared with the pending accepts' handlers
    std::uint16_t m_port;
};

}  // namespace velorn::core::link::bulk
