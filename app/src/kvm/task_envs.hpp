#pragma once
// What the controlled side's answer and the connect task reach in the running application: the
// service client, the grants, the KVM files and state, the main window's events and notifications,
// and the controller's and the input side's hooks (without them: not busy, no link session, and no
// emergency watcher, so no control request is accepted).

#include <memory>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/kvm/session/connect_task.hpp"
#include "core/src/kvm/session/control_request.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

core::kvm::session::ControlRequestEnv kvm_control_env_of(lib::App& app, const std::shared_ptr<KvmShared>& kvm);
core::kvm::session::ConnectEnv kvm_connect_env_of(const std::shared_ptr<KvmShared>& kvm);

}  // namespace velorn::app::kvm
