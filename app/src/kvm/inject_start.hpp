#pragma once
// The "kvm-inject" thread of a session in which a peer controls this computer, started with the
// settings' injector over this computer's desktop. What it tells the peer goes out on the session's
// relay line; its session ends go to the controller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/kvm/relay_open.hpp"
#include "core/src/base/error.hpp"
#include "core/src/kvm/inject/inject_thread.hpp"
#include "platform/include/input/injector.hpp"

namespace velorn::app::kvm {

struct InjectOpen {
    std::string session_id;
    bool prefer_uinput = false;  // the settings' `linuxUinput`
    platform::input::Rect desktop;
    std::vector<platform::input::Rect> monitors;
    std::function<std::uint8_t()> desktop_state;
    core::kvm::ctl::CtlPost post;
    std::shared_ptr<core::kvm::relay::RelayCmdSender> to_peer;
    // The monitors the peer views here (its screen numbers' rectangles); none: it views nothing, and
    // absolute positions of screen 0 are of the whole desktop.
    std::function<core::kvm::inject::ShownScreens()> shown_screens;
    // The injector to use instead of the settings' one (tests).
    std::function<std::expected<std::unique_ptr<platform::input::Injector>, std::string>()> injector;
};

struct InjectOpened {
    // The relay channel's sink, dropped once the thread has ended. It queues, except that a frame
    // ending while the thread idles is injected on the caller's thread before it returns; that runs
    // under the owner's lock (the thread must outlive it and `finish` must not let go of the input
    // before it ends), so a `monitors` call or `finish` meanwhile waits for that injection.
    core::kvm::relay::ControllerSink sink;
    // Stops the thread (everything held is released) and waits for it; the session's end calls it.
    std::function<void()> finish;
    // This computer's new monitor rectangles for the injector; dropped once the thread has ended.
    std::function<void(std::vector<platform::input::Rect>)> monitors;
};

// Errors: the injector's ("no_display", "xtest_missing", "inject: uinput: …"), "thread_failed".
Result<InjectOpened> kvm_inject_start(InjectOpen open);

}  // namespace velorn::app::kvm
