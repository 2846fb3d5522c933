#pragma once
// The sharing side at the application's exit. The services' hooks reach the application only through
// its gate, and the share commands hold a place while they run: the exit ends every share and view,
// waits for the commands under way, then closes the gate, so that nothing of the sharing side (a
// viewer's late candidate, a connection's change, a viewer window being built) reaches an
// application that is gone.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/src/lib/app_gate.hpp"

namespace velorn::app::share {

// How long the exit waits for the share commands under way, and then for the hook calls under way.
inline constexpr std::chrono::seconds k_share_exit_wait{5};

// The application as the sharing side's hooks reach it (`with`), and the places of the share commands
// under way.
class ShareAppGate : public lib::AppGate {
  public:
    using lib::AppGate::AppGate;

    // A command's place while it runs; false once the exit refuses commands.
    bool command_enter();
    void command_leave();
    // No command takes a place from now on.
    void refuse_commands();
    // Waits at most `limit` until the commands under way left their places.
    bool commands_ended(std::chrono::milliseconds limit);

  private:
    std::mutex m_mutex;
    std::condition_variable m_left;
    bool m_refusing = false;  // m_mutex
    unsigned m_commands = 0;  // m_mutex; commands under way
};

// The gate of `app`'s sharing side, made on first use.
std::shared_ptr<ShareAppGate> share_app_gate(lib::App& app);

// Held by a share command while it runs; empty (false) once the exit began, when the command answers
// "not_ready" at once.
class ShareCommandPlace {
  public:
    explicit ShareCommandPlace(lib::App& app);
    ~ShareCommandPlace();
    ShareCommandPlace(const ShareCommandPlace&) = delete;
    ShareCommandPlace& operator=(const ShareCommandPlace&) = delete;
    explicit operator bool() const { return m_held; }

  private:
    std::shared_ptr<ShareAppGate> m_gate;
    bool m_held;
};

// The exit's step, while the runtime and the WebRTC engine still run: no share or view starts any
// more (those under way end what they made), every share ends with its viewers and every view ends,
// the commands under way are waited for, then the hooks are cut off. Later calls do nothing more.
void share_exit(lib::App& app);

}  // namespace velorn::app::share
