#pragma once
// The grants' authenticated access to the service: base URL, the shared HTTP client and the three
// credentials (bearer token, X-Sync-Device, X-Sync-Key), always sent together. Built fresh for each use.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "core/src/net/http.hpp"

namespace velorn::core::grants {

struct ApiContext {
    std::string base_url;  // without trailing "/"
    std::shared_ptr<net::HttpClient> client;
    std::vector<std::pair<std::string, std::string>> headers;
    std::int64_t device_id = 0;
    // Each request's whole time limit; past it the answer is "timeout".
    std::chrono::milliseconds timeout{20'000};
    // Every request asks the process-wide limiter first (tests give their own, with their clock).
    const Clock* clock = &SystemClock::instance();
    std::shared_ptr<link::api::RateLimiter> limiter = link::api::link_rate_limiter();
};

// "not_ready" when a credential is empty or holds a control character (tab aside).
Result<ApiContext> api_context_new(std::string base_url, const std::string& session_token,
                                   std::int64_t device_id, const std::string& device_key,
                                   std::shared_ptr<net::HttpClient> client);
// From the application's service access; "not_ready" without it, or when the base URL is not the service's.
Result<ApiContext> grants_api_context();

// One request: the answer's JSON (null when empty or not JSON) for 2xx; else the answer's "error" code
// (one that is not a plain code of 1..32 letters, digits or "_" becomes "error", an empty one "server_error"),
// or by status "unauthorized", "forbidden", "server_unavailable" (404), "conflict", "rate_limited",
// "server_error"; "timeout" or "network" for transport failures. While the limiter holds the request's
// bucket back (a 429's Retry-After, or the local rate) nothing is sent and the answer is "rate_limited".
// An answer longer than `max_answer_bytes` (when given) ends as it arrives, unparsed: "too_large".
boost::asio::awaitable<Result<nlohmann::json>> api_request(const ApiContext& ctx, std::string method,
                                                           std::string path,
                                                           std::optional<std::string> json_body,
                                                           std::optional<std::uint64_t> max_answer_bytes = std::nullopt);

}  // namespace velorn::core::grants
