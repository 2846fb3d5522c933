#pragma once
// A linked peer's input injected here as a controlled session does it: the real injection thread,
// over an injector that only records. While it runs, this computer's input counts as the peer's.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "app/src/kvm/inject_start.hpp"
#include "platform/fake/recording_injector.hpp"

namespace velorn::test {

inline auto start_peer_injection() {
    app::kvm::InjectOpen open;
    open.session_id = "link-7-1";
    open.desktop = {0, 0, 1920, 1080};
    open.monitors = {open.desktop};
    auto injected = std::make_shared<platform::fake::RecordingInjector::Shared>();
    open.injector = [injected]() -> std::expected<std::unique_ptr<platform::input::Injector>, std::string> {
        return std::make_unique<platform::fake::RecordingInjector>(injected);
    };
    return app::kvm::kvm_inject_start(std::move(open));
}

}  // namespace velorn::test
