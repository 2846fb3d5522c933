#pragma once
// Switching control to a device: who asks (the origin), what a user-stopped mark lets each origin do,
// how the end of a session decides between a stop mark and setting the session up again, the block
// reason a device publishes, and the controller's memories around a switch (outgoing requests,
// devices this computer gave way to, reconnect times, no-input reasons). The switch itself
// is `KvmController::switch_to` (switching.cpp).

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/src/kvm/ctl/outgoing_requests.hpp"
#include "core/src/kvm/ctl/user_stops.hpp"
#include "core/src/kvm/no_input/no_input_memo.hpp"

namespace velorn::core::kvm::ctl {

enum class SwitchOrigin : std::uint8_t {
    Reconnect = 0,  // a session that ended with a reason that allows setting it up again
    Gesture = 1,    // a device hotkey or a pointer crossing at a screen edge
    View = 2,       // opening a remote view of the device
    Explicit = 3,   // the connect and switch commands
};

// What a user-stopped mark of the device lets the origin do (the caller holds the marks' lock):
// Reconnect never passes; Gesture needs a second push (the mark may be removed or the push
// remembered); View passes once the mark is 4 whole seconds old and leaves it; Explicit removes it.
StopPush kvm_stop_mark_for(UserStops& table, std::int64_t device, SwitchOrigin origin, CtlTime now);

// What the end reason of a session means: a stop mark (and whether the stop was the peer's), and
// whether the session may be set up again.
struct SessionEndClass {
    bool mark = false;
    bool peer_initiated = false;
    bool reconnect = false;
};
SessionEndClass kvm_session_end_class(std::string_view reason);

// The lasting reason why the device of a record cannot take input, read from the input_controlled
// capability of its published link record, and that capability as JSON text (empty without one).
struct CapsLookup {
    std::optional<std::string> reason;
    std::string text;
};
CapsLookup kvm_caps_lookup(const nlohmann::json& record);

// A reconnect of the device is due when the last one was more than 10 s ago (or never); stamps it.
bool kvm_reconnect_due(std::unordered_map<std::int64_t, CtlTime>& times, std::int64_t device, CtlTime now);

// Owned by the controller's task.
struct SwitchState {
    OutgoingRequests requests;
    // Devices whose request race this computer lost: their next outgoing session is cancelled once.
    std::set<std::int64_t> yielded;
    std::unordered_map<std::int64_t, CtlTime> reconnected_at;
    kvm::no_input::NoInputMemo no_input;
};

}  // namespace velorn::core::kvm::ctl
