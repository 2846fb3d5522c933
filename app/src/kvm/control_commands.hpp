#pragma once
// The commands that drive the KVM controller: kvm_connect (sets a session up with a device, control
// stays here), kvm_switch (moves control into a device, or back here without one) and kvm_monitors
// (this computer's screens, re-read by the controller when asked), and those that post without waiting:
// kvm_emergency_stop (the local steps first), kvm_emergency_rearm, kvm_disconnect; and link_device_forget
// (the LAN record, the pinned KVM key, the port tunnels and the KVM sessions of a device). Each serves
// only the window "main".

#include <chrono>

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

void register_kvm_control_commands(lib::CommandTable& table);

// Signing out: the controller ends every session (over the service's relay or a link) and the view;
// waits at most `limit` for it. Nothing without a running controller. Blocking: not on a runtime worker.
void kvm_sign_out(lib::App& app, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace velorn::app::kvm
