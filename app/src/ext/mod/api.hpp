#pragma once
// Reading the extension service: an authenticated GET under /api/ext/v1/ with the session's bearer
// token, through the shared service client (10 s to connect, 120 s for the whole request). Blocking:
// call it from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::ext {

struct ExtGet {
    std::string path;  // appended to /api/ext/v1/ as it is
    std::uint64_t max_body = 8ull * 1024 * 1024;
};

// The answer when its status is 2xx. Errors: "oturum yok" (no token or API base, nothing sent),
// "sunucuya ulaşılamadı: <client's text>", the service's `message` or `error` text, else "HTTP <status>".
// An answer past `max_body` fails with code "too_large", cut off as it arrives.
Result<core::net::HttpResponse> ext_api_get(ExtState& state, core::net::HttpClient& client, const ExtGet& get);

// The service's `message`, else `error` string of a JSON object body, else "HTTP <status>".
std::string server_error_text(long status, std::string_view body);

}  // namespace velorn::app::ext
