#pragma once
// One open KVM session of either role and the one outgoing session the controller drives.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/kvm/ctl/ports.hpp"
#include "core/src/kvm/ctl/user_stops.hpp"
#include "core/src/kvm/ctl/view/geometry.hpp"
#include "platform/include/input/injector.hpp"

namespace velorn::core::kvm::ctl {

// Clipboard text being received from the peer; the buffer is reserved once at the announced size.
struct ClipIn {
    std::vector<std::uint8_t> buffer;
    std::uint32_t expected = 0;
    std::array<std::uint8_t, 8> digest{};
    std::uint32_t id = 0;
    // The clipboard's change count when the crossing that let the offer in began: a copy made here
    // since then is newer than the text and keeps it off the clipboard.
    std::optional<std::uint64_t> unchanged_since;
};

inline constexpr std::uint8_t k_path_ws_relay = 3;

// Session states: 0 new, 1 pending, 3 started (this computer drives), 5 started (the peer drives).
struct KvmSession {
    std::string id;
    std::int64_t device_id = 0;
    std::string name;
    std::string platform;
    // The peer's static key as the session authenticated it; none when it did not decode, and then the
    // peer cannot be entered.
    std::optional<std::array<std::uint8_t, 32>> peer_key;
    bool link = false;  // over a link session (else the relay)
    // The transport path the session was set up on: 0 host, 1 server-reflexive, 2 TURN relay,
    // 3 WebSocket relay, 4 bulk line, 5 LAN-direct.
    std::uint8_t path = k_path_ws_relay;
    std::optional<std::uint32_t> rtt_ms;  // the last measured round trip
    PlaneSender plane;
    std::function<void()> injector_finish;  // controlled side: release everything held and end
    // Controlled side: this computer's monitor rectangles to the injection thread (dropped once it ended).
    std::function<void(std::vector<platform::input::Rect>)> injector_monitors;
    bool watched = false;                    // controlled side: the emergency chord has its own watcher
    bool controlled = false;
    bool established = false;
    bool entered = false;
    std::optional<std::uint64_t> entered_changes;  // the clipboard's change count when `entered` was set
    bool enter_when_ready = false;  // outgoing: the pointer enters the peer once the session starts
    std::uint8_t state = 0;
    std::optional<CtlTime> created_at;  // stamped when the controller takes the session
    std::optional<CtlTime> active_at;   // renewed when the session is established
    std::optional<CtlTime> started_at;
    std::optional<CtlTime> lost_at;
    std::uint8_t remote_status = 0;
    std::string end_reason;
    std::optional<ClipIn> clip_in;
    std::optional<std::array<std::uint8_t, 32>> clip_in_digest;
    std::uint32_t clip_seq = 0;       // the id of this side's last clipboard offer
    std::uint32_t clip_answered = 0;  // the last offer id the peer's result was reported for
};

// How the target is driven: from a view window by the local capture or by the page, or with the
// pointer moved onto the peer's screens.
enum class ControlMode : std::uint8_t { capture = 0, dom = 1, pointer = 2 };

struct ControlTarget {
    std::string session_id;
    std::int64_t device = 0;
    std::optional<kvm::input::Point> return_point;
    ControlMode mode = ControlMode::pointer;
};

// Queues on a session's plane; a closed plane drops the command.
inline void plane_send(const KvmSession& s, PlaneCommand cmd) {
    if (s.plane) (void)s.plane(std::move(cmd));
}

}  // namespace velorn::core::kvm::ctl
