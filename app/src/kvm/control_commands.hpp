#pragma once
// The commands that drive the KVM controller: kvm_connect (sets a session up with a device, control
// stays here), kvm_switch (moves control into a device, or back here without one) and kvm_monitors
// (this computer's screens, re-read by the controller when asked), and those that post without waiting:
// kvm_emergency_stop (the local steps first), kvm_emergency_rearm, kvm_disconnect; and link_device_forget
// (the LAN record, the pinned KVM key and the KVM sessions of a device). Each serves only the window
// "main".

#include "app/src/lib/command_table.hpp"

namespace velorn::app::kvm {

void register_kvm_control_commands(lib::CommandTable& table);

}  // namespace velorn::app::kvm
