#pragma once
// Keeping the grants in step with the service: a background task that runs a cycle at start, then on
// a schedule (15 min after success, 30 min while the service has no grants interface, 5 s while not
// ready, a growing back-off up to 10 min after failures) and 2 s after a hub notice.

#include <chrono>
#include <functional>
#include <mutex>

#include "core/src/grants/api_context.hpp"

namespace velorn::core::grants {

// The wake-up of the synchronisation: one stored permit at most.
class GrantsSyncTrigger {
  public:
    void notify();
    bool take();
    // The waiting task's wake-up; called after the permit is stored.
    void set_waker(std::function<void()> wake);

  private:
    std::mutex m_mutex;
    bool m_permit = false;
    std::function<void()> m_wake;
};

GrantsSyncTrigger& grants_sync_trigger();

// The delay after a cycle with this outcome.
std::chrono::seconds next_sync_delay(const Result<>& outcome, bool server_missing,
                                     std::chrono::seconds previous);

// One cycle: refresh the device directory (at most every 5 min), fetch, merge, save, push, announce.
// A malformed answer fails the cycle ("bad_answer") and changes nothing.
boost::asio::awaitable<Result<>> grants_sync_cycle();

// Starts the task once per process on the core runtime.
void grants_server_sync_start();

}  // namespace velorn::core::grants
