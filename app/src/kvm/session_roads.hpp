#pragma once
// The two roads by which a control session opens in the running application: this computer connects
// to a device (the service's pending session, then the relay as the controlling side), and a peer's
// control request accepted here (the relay as the controlled side, with the "kvm-inject" thread).
// Each admitted session goes to the controller as SessionOpened, its plane the relay task's queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/kvm/session/connect_task.hpp"
#include "app/src/link/chan/input/input_link.hpp"
#include "core/src/kvm/session/control_request.hpp"
#include "core/src/kvm/session/input_accept.hpp"
#include "core/src/kvm/ctl/router.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

struct SessionRoads {
    lib::App* app = nullptr;
    std::weak_ptr<KvmShared> kvm;
    core::kvm::ctl::CtlPost post;
    std::function<std::uint8_t()> desktop_state;
};

// The controlled side: the ticket of the accept, the injection thread, the relay task as responder.
// Errors: "no_ticket" and the other reply codes, the injector's, "not_ready" without an identity key.
// A session that fails before its input channel opens is ended on the service as "busy".
Result<> kvm_open_controlled(const SessionRoads& roads, core::kvm::session::IncomingControl incoming);

// The controlling side: the session and ticket the service created, the relay task as initiator.
Result<> kvm_open_controlling(const SessionRoads& roads, const core::kvm::session::ConnectPending& pending);

// The controlling side over a link session: the link's input channel (the `InputTransport` the
// `link_open` hook answers) in plain mode, the session id "link-<device>-<n>".
Result<> kvm_open_controlling_link(const SessionRoads& roads, const core::kvm::session::ConnectLinked& linked);

// The controlled side over a link session: the input channel a peer opened here, accepted (grant by
// the key the link authenticated, emergency watcher), with the injection thread, in plain mode.
Result<> kvm_open_controlled_link(const SessionRoads& roads, core::kvm::session::InputAccepted accepted,
                                  std::shared_ptr<link::chan::input::InputTransport> transport);

// The controller's control-request port: answers the request in the background; an accepted one opens.
core::kvm::ctl::ControlRequestPort kvm_control_request_port(SessionRoads roads);

// The controller's connect port: the connect task in the background, then the controlling side's
// open (SessionOpened) or the refusal or failure (ConnectFailed), then ConnectFinished.
std::function<void(std::int64_t device, bool enter_when_ready, std::uint64_t request)> kvm_connect_port(
    SessionRoads roads);

}  // namespace velorn::app::kvm
