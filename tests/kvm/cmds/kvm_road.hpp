#pragma once
// What the KVM command tests share: a local capture that never moves, and the application signed in
// to the stand-in as one device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/src/kvm/controller_start.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/kvm/ctl/ports.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test::kvm_road {

struct StillCapture final : core::kvm::ctl::CapturePort {
    std::expected<void, std::string> park(bool, std::optional<core::kvm::input::Point>) override { return {}; }
    core::kvm::ctl::DesktopRect desktop_bounds() override { return {0, 0, 1920, 1080}; }
    void stop() override {}
    void zones(std::vector<core::kvm::ctl::CaptureZone>) override {}
    std::expected<void, std::string> grab(bool) override { return {}; }
};

inline app::kvm::KvmCapturePorts still_capture_ports() {
    app::kvm::KvmCapturePorts ports;
    ports.capture_start = [](int) -> std::expected<std::shared_ptr<core::kvm::ctl::CapturePort>, std::string> {
        return std::make_shared<StillCapture>();
    };
    return ports;
}

// Points the service client at the stand-in, then starts the application.
inline std::unique_ptr<AppHarness> app_on(const StandInService& service) {
    core::net::set_service_http_options({.extra_ca_file = service.ca_file(), .resolve = {service.curl_resolve_entry()}});
    return std::make_unique<AppHarness>();
}

// Signs the running application in as `device` of the stand-in (the service learns the device and
// its token); `identity` also gives it a KVM identity key, public and secret.
inline void sign_in(const StandInService& service, const std::string& token, std::int64_t device,
                    const std::string& key, bool identity) {
    service.add_users({{"token", token}, {"device", std::to_string(device)}, {"key", key}, {"userId", 5}});
    auto env = std::dynamic_pointer_cast<app::link::AppEnvironment>(core::ctx::core_host());
    ASSERT_TRUE(env);
    const std::string base = service.base_url();
    env->update_providers([=](app::link::AppEnvironment::Providers& p) {
        p.service_access = [=] {
            return std::optional<core::ctx::ServiceAccess>({base, token, std::to_string(device), key});
        };
        if (!identity) return;
        p.kvm_identity_key = [](std::int64_t) -> Result<core::ctx::Key32> { return core::ctx::Key32{}; };
        p.kvm_key = [] { return std::optional(core::ctx::Key32{1}); };
    });
}

}  // namespace velorn::test::kvm_road
