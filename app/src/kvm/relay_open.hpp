#pragma once
// One admitted control session's input channel in the running application: the relay task started on
// the runtime its ports name (the application's one-worker KVM runtime, so a frame read, its handling
// and the hand-off to the injection thread stay on one thread), and its events handed to the
// controller in the order posted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/ctx/runtime.hpp"

#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/ctl/events.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "core/src/kvm/relay/task.hpp"

namespace velorn::app::kvm {

// The relay task's command queue and the one sender the controller's plane and the injection thread
// share; the queue closes when the last holder drops it.
struct RelayLine {
    std::shared_ptr<core::kvm::relay::RelayCmdQueue> queue;
    std::shared_ptr<core::kvm::relay::RelayCmdSender> sender;
};
RelayLine kvm_relay_line();

struct RelayOpenArgs {
    std::string session_id;
    core::kvm::relay::Role role = core::kvm::relay::Role::initiator;
    std::variant<core::kvm::relay::LinkRoad, core::kvm::relay::RelayRoad> target;
    core::ctx::Key32 own_secret{};
    core::ctx::Key32 peer_key{};
    // The binding: the controlling device, then the controlled one.
    std::int64_t controller_id = 0;
    std::int64_t controlled_id = 0;
    std::int64_t peer_id = 0;
    bool controllable = false;
    bool clipboard = false;
    core::kvm::ctl::DesktopRect desktop;
    core::kvm::relay::ControllerSink inject;  // the controlled side's injection thread
};

struct RelayOpenPorts {
    core::kvm::ctl::CtlPost post;
    // "kvm:latency" {deviceId, ms}.
    std::function<void(std::int64_t device, std::uint32_t ms)> latency;
    // Where the task runs, with the loop, its helpers and the relay's socket; none: the core runtime.
    core::ctx::RuntimeHandle runtime;
};

// This computer's hello: version 1, the flags of the settings and one screen, the virtual desktop
// clamped to the record's ranges.
core::kvm::input::InputHello kvm_own_hello(const core::kvm::ctl::DesktopRect& desktop, bool controllable,
                                          bool clipboard);

// What the controller is told of one relay event (none for the events it does not act on).
std::vector<core::kvm::ctl::KvmEvent> kvm_relay_events_for(const std::string& session_id,
                                                          const core::kvm::relay::RelayEvent& event);

// Messages of one session handed to the controller and not yet handled by it, at most. A peer that
// sends faster than the controller handles ends its session ("rate_limited") instead of growing the
// controller's queue; later messages of that session are dropped.
inline constexpr std::size_t k_controller_backlog_messages = 16'384;
inline constexpr std::size_t k_controller_backlog_bytes = std::size_t{32} << 20;

// The relay task's event sink: round trips to `ports.latency`, the controller's events to `ports.post`,
// in the order posted, within the backlog bounds above.
core::kvm::relay::RelayEventSink kvm_relay_event_sink(std::string session_id, std::int64_t peer_id,
                                                     RelayOpenPorts ports);

// Spawns the relay task; the returned plane queues the controller's commands on `line`.
core::kvm::ctl::PlaneSender kvm_relay_open(RelayOpenArgs args, RelayLine line, RelayOpenPorts ports);

}  // namespace velorn::app::kvm
