#pragma once
// The one request step of every link and KVM API call: the local rate limit, one HTTPS request of
// at most the client's time-out, and the mapping of every outcome to a JSON value or a LinkApiError.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/src/link/api/client.hpp"

namespace velorn::core::link::api {

// `path` begins with "/api/"; callers put only checked ids into it. On a 2xx reply: the body as JSON
// (null when empty or not JSON; an object that repeats a key is not JSON here). Failures:
//   "rate_limited" 429  the bucket cools down (nothing sent, nothing logged), its window is full
//                       (logged), or the service answered 429 (cool-down noted, logged)
//   "timeout" 0 / "network" 0 / "cancelled" 0   no reply
//   the body's string `error`, else by status: 401 "unauthorized", 403 "forbidden", 404 "not_found",
//   409 "conflict", 413 "too_large", any other "server_error"; `sessionId` taken when a string.
// Never retries. Runs on any executor; holds no lock while waiting. `headroom`: places beyond the
// bucket's budget this request may take (RateLimiter::try_acquire).
boost::asio::awaitable<LinkApiResult<nlohmann::json>> link_api_request(const LinkApiClient& client, std::string method,
                                                                       std::string path,
                                                                       std::optional<nlohmann::ordered_json> body,
                                                                       std::size_t headroom = 0);

}  // namespace velorn::core::link::api
