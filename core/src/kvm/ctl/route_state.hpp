#pragma once
// The forwarding state the controller shares with the capture thread's router, behind one lock.
// Key routes live in fixed tables indexed by HID usage, so the capture path allocates nothing for them.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/kvm/ctl/edge_map.hpp"
#include "core/src/kvm/ctl/ports.hpp"
#include "core/src/kvm/ctl/user_stops.hpp"
#include "core/src/kvm/ctl/view/geometry.hpp"

namespace velorn::core::kvm::ctl {

// Where a held key went: none, this computer, the driven device, or nowhere (a hotkey or the chord;
// its release is swallowed too).
enum class KeyRoute : std::uint8_t { none = 0, local, remote, swallowed };

inline constexpr std::size_t k_key_slots = 256;

// What a bound hotkey does: switch to a device (none: "back" to this computer), pick the device or
// scene of a number chord, or apply a scene.
enum class HotkeyKind : std::uint8_t { device = 0, number, scene };

// A bound hotkey: usage and exact modifier mask (1 Ctrl, 2 Alt, 4 Shift, 8 Meta) and its payload:
// `device` for a device hotkey, `arg` the digit of a number chord or the scene's id. A binding that
// is `driving_only` fires only while a peer is driven (else the desktop's own shortcut takes it).
struct HotkeyBinding {
    std::uint16_t usage = 0;
    std::uint8_t mods = 0;
    std::optional<std::int64_t> device;
    HotkeyKind kind = HotkeyKind::device;
    std::uint32_t arg = 0;
    bool driving_only = false;
    bool operator==(const HotkeyBinding&) const = default;
};

struct RouteState {
    std::optional<std::int64_t> target;   // the device the keyboard and pointer drive
    std::optional<CtlTime> paused_until;  // no edge switching before (emergency stop)
    DesktopRect desktop_bounds;
    std::vector<PixelRect> local_monitors;
    std::shared_ptr<const EdgeMap> edge_map;
    std::chrono::milliseconds edge_delay{0};
    std::int32_t corner_dead_px = 0;
    bool edge_switch = true;
    std::vector<HotkeyBinding> bindings;
    std::array<KeyRoute, k_key_slots> key_routes{};
    std::bitset<k_key_slots> keys_down;
    std::optional<std::pair<std::uint8_t, CtlTime>> dwell;  // side pressed against since
    std::optional<CtlTime> last_input;
    bool cross_posted = false;  // an edge crossing waits for the controller: further pushes add none
    // Present while a view window's input is captured here: the pointer goes to the target as
    // positions over the peer's desktop while it is over the window.
    std::optional<view::ViewGeometry> view;
    std::optional<std::pair<std::int32_t, std::int32_t>> view_last;  // the last pointer position seen
    std::uint8_t view_buttons = 0;  // bit n-1: button n pressed inside the window and not yet up
};

struct RouteLocked {
    std::mutex mutex;
    RouteState state;
};

// A 32-bit delta saturated into the 16 bits a message carries.
inline std::int16_t sat16(std::int32_t v) {
    return static_cast<std::int16_t>(v < INT16_MIN ? INT16_MIN : (v > INT16_MAX ? INT16_MAX : v));
}

// Route lock held: input stops going out; keys held for the peer stay swallowed until they come up.
void route_reset(RouteState& route);
// The modifier mask (1 Ctrl, 2 Alt, 4 Shift, 8 Meta) of the keys held.
std::uint8_t route_mods(const RouteState& route);
// The HID modifier byte of the keys held (bit usage & 7 of 0xE0..0xE7), as an Enter carries it.
std::uint8_t held_modifiers(const RouteState& route);

}  // namespace velorn::core::kvm::ctl
