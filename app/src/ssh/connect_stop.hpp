#pragma once
// A connect under way that a close of its session id gives up: the question about the server's key
// answers no at once, the connection's socket is shut (ending the TCP connect, the key exchange or the
// log-in at once), and a connection that opens all the same is closed instead of kept.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/src/confirm/broker.hpp"
#include "core/src/ssh/connection.hpp"

namespace velorn::app::ssh {

class ConnectStop : public std::enable_shared_from_this<ConnectStop> {
  public:
    ConnectStop() = default;
    ConnectStop(const ConnectStop&) = delete;
    ConnectStop& operator=(const ConnectStop&) = delete;
    ~ConnectStop();
    bool stopped() const;
    // Marks the stop; the caller runs fire() once off its own locks.
    void mark();
    // Runs the hooks of a marked stop (those added later run as they are added).
    void fire();
    // For ssh_open_session: `end` runs at the stop (at once when it came already) while the handle lives.
    confirm::GiveUp give_up();
    // For ssh_open_session: the socket it is shown is shut at the stop until connect_over().
    core::ssh::ConnectCancel connect_cancel();
    // The connect ended (made or failed): a later stop leaves its socket alone.
    void connect_over();

  private:
    std::shared_ptr<void> on_stop(std::function<void()> end);

    mutable std::mutex m_mutex;  // guards everything below
    bool m_marked = false;
    bool m_fired = false;
    bool m_over = false;
    int m_socket = -1;  // our own descriptor of the connection's socket, so a reused number is never shut
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, std::function<void()>> m_hooks;
};

}  // namespace velorn::app::ssh
