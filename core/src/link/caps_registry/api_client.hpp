#pragma once
// The capability code's HTTP client for the service's device registry: one authorised client (the
// bearer session token with the device id when one is stored, else the sync device's credentials;
// never the token and the device key together; only towards the service's own https host),
// 20-second requests, no redirects, answers mapped to CapsApiError.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/src/ctx/app_env.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/service_auth.hpp"

namespace velorn::core::link::caps_registry {

struct CapsApiError {
    // "not_ready", "timeout", "server_unreachable", "rate_limited", "unauthorized", "forbidden",
    // "no_device", "server_error", or the service's own `error` text.
    std::string code;
    std::optional<std::chrono::seconds> retry_after;  // "rate_limited" only, 1..600 s
    bool operator==(const CapsApiError&) const = default;
};

template <class T>
using CapsApiResult = std::expected<T, CapsApiError>;

struct CapsApiClient {
    std::string base;  // as configured; paths are appended as they are
    std::shared_ptr<net::HttpClient> http;
    net::HeaderList headers;
    std::int64_t device_id = 0;  // this device's id in the service's device list
    std::chrono::milliseconds timeout{20'000};
};

// "not_ready" without credentials or a device id, with a base that is not an https URL of the
// service's own domain, or when a credential is not a usable header value.
CapsApiResult<CapsApiClient> caps_api_client(const ctx::ServiceAccess& access, std::shared_ptr<net::HttpClient> http);
// The running application's access and the shared service HTTP client.
CapsApiResult<CapsApiClient> caps_api_client();

// The reply's JSON on 2xx (null when empty or not JSON, also when an object repeats a member).
boost::asio::awaitable<CapsApiResult<nlohmann::json>> caps_api_call(const CapsApiClient& client, std::string method,
                                                                    std::string path,
                                                                    std::optional<nlohmann::ordered_json> body);

}  // namespace velorn::core::link::caps_registry
