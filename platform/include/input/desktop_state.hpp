#pragma once
// Whether input may go to this computer's desktop now: 0 open, 1 locked (logind's LockedHint or an
// active screen saver), 4 a confirmation dialog of this application is open, 5 the focused window
// belongs to another user's process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velorn::platform::input {

inline constexpr std::uint8_t k_desktop_open = 0;
inline constexpr std::uint8_t k_desktop_locked = 1;
inline constexpr std::uint8_t k_desktop_dialog = 4;
inline constexpr std::uint8_t k_desktop_other_user = 5;

class DesktopState {
  public:
    virtual ~DesktopState() = default;
    // Blocking and short (each bus call waits at most a fraction of a second); any thread.
    virtual std::uint8_t state() = 0;
};

struct DesktopStateOptions {
    // The system and session buses; none: the process's own.
    std::optional<std::string> system_bus_address;
    std::optional<std::string> session_bus_address;
    // The logind session to watch; none: $XDG_SESSION_ID, else the active session of this user.
    std::optional<std::string> session_id;
    // The count of this application's open confirmation dialogs.
    std::function<int()> open_dialogs;
    // Whether the focused window's process belongs to another user; none: asked of the X display.
    std::function<bool()> focus_other_user;
};

std::unique_ptr<DesktopState> linux_desktop_state(DesktopStateOptions options);

// The X display's focused window (_NET_ACTIVE_WINDOW) has a _NET_WM_PID whose process another user runs.
bool x11_focus_other_user();

}  // namespace velorn::platform::input
