#pragma once
// The sharing side at the application's exit. The services' hooks reach the application only through
// its gate, and the share commands hold a place while they run: the exit ends every share and view,
// waits for the commands under way, then closes the gate, so that nothing of the sharing side (a
// viewer's late candidate, a connection's change, a viewer window being built) reaches an
// application that is gone.

#include <chrono>
#include <memory>

#include "app/src/lib/app_gate.hpp"
#include "app/src/lib/command_places.hpp"

namespace velorn::app::share {

// How long the exit waits for the share commands under way, and then for the hook calls under way.
inline constexpr std::chrono::seconds k_share_exit_wait{5};

// The application as the sharing side's hooks reach it (`with`), and the places of the share commands
// under way.
class ShareAppGate : public lib::AppGate, public lib::CommandPlaces {
  public:
    using lib::AppGate::AppGate;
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
