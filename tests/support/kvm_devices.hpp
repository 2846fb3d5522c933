#pragma once
// Two devices of user 7 at the stand-in for the KVM cases: device 11 signed in with "tok-a" and 22 with
// "tok-b", each with the key "key-" and its token, and a KVM API client of either over the stand-in's
// client, and the relay's way to the stand-in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/src/grants/api_context.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "core/src/link/signal/ws_relay.hpp"
#include "core/src/net/trust.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test {

inline void add_kvm_devices(StandInService& service) {
    service.add_users({{"token", "tok-a"}, {"userId", 7}});
    service.add_users({{"token", "tok-b"}, {"userId", 7}});
    service.add_users({{"device", "11"}, {"key", "key-tok-a"}, {"userId", 7}});
    service.add_users({{"device", "22"}, {"key", "key-tok-b"}, {"userId", 7}});
}

// The KVM API client of `device` signed in with `token`, with a rate limiter of its own.
inline core::kvm::session::KvmApiClient kvm_client(StandInService& service, const std::string& token,
                                                   std::int64_t device) {
    auto http = service.client();
    EXPECT_TRUE(http);
    auto made = core::grants::api_context_new(service.base_url(), token, device, "key-" + token, *http);
    EXPECT_TRUE(made);
    made->limiter = std::make_shared<core::link::api::RateLimiter>();
    return *made;
}

// How the relay reaches the stand-in: its CA trusted and its name resolved; none where the CA does not
// load.
inline std::optional<core::link::signal::RelayOptions> stand_in_relay_options(StandInService& service) {
    auto ca = core::net::load_extra_ca(service.ca_file());
    if (!ca) return std::nullopt;
    core::link::signal::RelayOptions options;
    options.extra_ca = *ca;
    options.resolve = {service.curl_resolve_entry()};
    return options;
}

}  // namespace velorn::test
