#pragma once
// The context of every link API call: the service's base URL, the shared HTTP client and the
// authorisation headers of the signed-in account or the sync device, plus the clock and limiter the
// request step uses (tests give their own).

#include <chrono>
#include <memory>
#include <string>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/api/link_api_error.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/service_auth.hpp"

namespace velorn::core::link::api {

struct LinkApiClient {
    std::string base_url;  // without trailing slashes; request paths ("/api/...") are appended
    std::shared_ptr<net::HttpClient> http;
    net::HeaderList auth_headers;
    const Clock* clock = &SystemClock::instance();
    std::shared_ptr<RateLimiter> limiter = link_rate_limiter();
    std::chrono::milliseconds timeout{20'000};  // each request, whole
};

// A client for `access` over `http`; "not_ready" (status 0) when the access gives no usable
// credentials (net::service_auth_headers).
LinkApiResult<LinkApiClient> link_api_client(const ctx::ServiceAccess& access, std::shared_ptr<net::HttpClient> http);

// The client of the running application: the service access the host reports and the shared service
// HTTP client; "not_ready" without a host, without credentials, or when the HTTP client cannot be built.
LinkApiResult<LinkApiClient> link_api_client();

}  // namespace velorn::core::link::api
