#pragma once
// The KVM's input side in the running application: the X11 capture with the controller's router as
// its sink, the hotkey parser, the desktop state, this computer's monitors and the display watcher;
// the controller starts with them.

#include <expected>
#include <memory>
#include <string>

#include "core/src/kvm/ctl/router.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// The X11 capture of `mode` (full or key watch) with the controller's router as its sink; a full
// capture takes the emergency chord and the chords of the route's bindings from every application.
std::expected<std::shared_ptr<core::kvm::ctl::CapturePort>, std::string> kvm_capture_open(
    int mode, const std::shared_ptr<core::kvm::ctl::CtlShared>& shared, core::kvm::ctl::CtlPost post);

// Once per process, after kvm_init. The controller runs even when the capture is refused (Wayland, no
// display): the capture's reason is its error, and the commands answer.
void kvm_input_start(lib::App& app);

}  // namespace velorn::app::kvm
