#pragma once
// The service calls a session makes about itself: ask for a channel, report usage, renew, end.
// Installed by the registry for sessions the service knows; serverless sessions have none.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/grants/feature.hpp"
#include "core/src/link/api/link_api_error.hpp"
#include "core/src/link/api/records.hpp"

namespace velorn::core::link::api {
struct LinkApiClient;
}

namespace velorn::core::link::session {

class SessionApi {
  public:
    virtual ~SessionApi() = default;
    virtual boost::asio::awaitable<api::LinkApiResult<void>> request_channel(
        std::string session_id, grants::GrantFeature feature, std::optional<std::uint16_t> port) = 0;
    virtual boost::asio::awaitable<api::LinkApiResult<void>> report_usage(std::string session_id,
                                                                        api::UsageReport report) = 0;
    // The new `expiresAt` text, or none when the answer has none.
    virtual boost::asio::awaitable<api::LinkApiResult<std::optional<std::string>>> renew(
        std::string session_id) = 0;
    virtual boost::asio::awaitable<api::LinkApiResult<void>> end(std::string session_id, std::string reason) = 0;
};

// The calls through the link API client (which the object keeps).
std::shared_ptr<SessionApi> session_api_over(std::shared_ptr<const api::LinkApiClient> client);

}  // namespace velorn::core::link::session
