#pragma once
// Asking the service to nudge another of the user's devices about one feature
// (POST /api/link/devices/{id}/nudge {"feature", "reasonCode"}).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/src/link/caps_registry/api_client.hpp"

namespace velorn::core::link::caps_registry {

// 1 to 64 bytes of ASCII letters, digits and "_".
bool nudge_reason_ok(std::string_view reason_code);

// "bad_request" (nothing sent) for an unusable reason code, "not_ready" without a client, else the
// client's error code.
boost::asio::awaitable<std::expected<void, std::string>> caps_nudge_request(CapsApiResult<CapsApiClient> client,
                                                                           std::string feature,
                                                                           std::string reason_code,
                                                                           std::int64_t device_id);

}  // namespace velorn::core::link::caps_registry
