#pragma once
// Starting the KVM controller in the running application: its ports from the application (main-window
// events, notifications, audit log, service ends, live list, grants, Secure Area) and the input side's
// capture, and the hooks through which the commands post to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/router.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// What the input side hands the controller.
struct KvmCapturePorts {
    std::function<std::expected<std::shared_ptr<core::kvm::ctl::CapturePort>, std::string>(int mode)>
        capture_start;
    // A capture whose sink routes through the controller's state and channel; when set, it is used
    // instead of `capture_start`.
    std::function<std::expected<std::shared_ptr<core::kvm::ctl::CapturePort>, std::string>(
        int mode, const std::shared_ptr<core::kvm::ctl::CtlShared>& shared, core::kvm::ctl::CtlPost post)>
        routed_capture_start;
    std::function<std::uint8_t()> desktop_state;
    std::function<void(std::int64_t device, const std::vector<std::uint8_t>& bytes)> grants_apply;
};

// Starts the controller once per process (a second call returns the first one's shared state) and
// installs the hooks; the exit stops it.
std::shared_ptr<core::kvm::ctl::CtlShared> kvm_controller_start(lib::App& app, KvmCapturePorts capture);

// Ends the controller's loop (its sessions end, the capture stops); nothing when it is not running.
void kvm_controller_stop(lib::App& app);

// Posts to the running controller; false when it is not running.
bool kvm_controller_post(lib::App& app, core::kvm::ctl::KvmEvent event);

// A poster to the running controller that holds it weakly (false once it ended); none when it is not
// running. For callers that outlive the application, such as process-wide watchers.
core::kvm::ctl::CtlPost kvm_controller_poster(lib::App& app);

}  // namespace velorn::app::kvm
