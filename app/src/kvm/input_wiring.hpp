#pragma once
// The KVM's input side in the running application: the X11 capture with the controller's router as
// its sink, the hotkey parser, the desktop state, this computer's monitors and the display watcher;
// the controller starts with them.

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// Once per process, after kvm_init. The controller runs even when the capture is refused (Wayland, no
// display): the capture's reason is its error, and the commands answer.
void kvm_input_start(lib::App& app);

}  // namespace velorn::app::kvm
