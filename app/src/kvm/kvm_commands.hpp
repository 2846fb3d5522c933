#pragma once
// The KVM commands that stand on the KVM files and the service: kvm_settings_get, kvm_settings_set,
// kvm_audit, kvm_signal_in, kvm_relaunch and the permission set (kvm_open_permission_pane,
// kvm_request_permission, kvm_permissions). Each serves only the window "main".

#include "app/src/lib/command_table.hpp"

namespace velorn::app::kvm {

void register_kvm_commands(lib::CommandTable& table);

}  // namespace velorn::app::kvm
