#pragma once
// A connect under way that a close of its session id gives up: the question about the server's key
// answers no at once, and a connection that opens all the same is closed instead of kept.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "app/src/confirm/broker.hpp"

namespace velorn::app::ssh {

class ConnectStop : public std::enable_shared_from_this<ConnectStop> {
  public:
    bool stopped() const;
    // Marks the stop; the caller runs fire() once off its own locks.
    void mark();
    // Runs the hooks of a marked stop (those added later run as they are added).
    void fire();
    // For ssh_open_session: `end` runs at the stop (at once when it came already) while the handle lives.
    confirm::GiveUp give_up();

  private:
    std::shared_ptr<void> on_stop(std::function<void()> end);

    mutable std::mutex m_mutex;  // guards everything below
    bool m_marked = false;
    bool m_fired = false;
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, std::function<void()>> m_hooks;
};

}  // namespace velorn::app::ssh
