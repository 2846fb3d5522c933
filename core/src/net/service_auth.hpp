#pragma once
// How a request to the service is authorised: the bearer session token when one is stored, else the
// registered sync device's X-Sync-Device / X-Sync-Key, else "not_ready" and no request is made.

#include <string>
#include <utility>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"

namespace velorn::core::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers for `access`. An empty token or credential counts as none. Fails with "not_ready" when
// neither is usable, when a value holds a control character, or when the base URL is not an https
// address of the service's own hosts without user information (is_service_host): the credentials
// never travel in clear nor to another host.
Result<HeaderList> service_auth_headers(const ctx::ServiceAccess& access);

}  // namespace velorn::core::net
