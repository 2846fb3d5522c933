#include "core/src/net/service_auth.hpp"

#include <algorithm>

#include "core/src/net/service_host.hpp"

namespace velorn::core::net {
namespace {

bool usable(const std::optional<std::string>& v) { return v && !v->empty(); }

bool single_line(const std::string& v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

}  // namespace

Result<HeaderList> service_auth_headers(const ctx::ServiceAccess& access) {
    if (!is_service_host(access.base_url)) return fail("not_ready", "service address");
    HeaderList headers;
    if (usable(access.session_token)) {
        headers.emplace_back("Authorization", "Bearer " + *access.session_token);
    } else if (usable(access.device_id) && usable(access.device_key)) {
        headers.emplace_back("X-Sync-Device", *access.device_id);
        headers.emplace_back("X-Sync-Key", *access.device_key);
    } else {
        return fail("not_ready", "no credentials");
    }
    for (const auto& [name, value] : headers)
        if (!single_line(value)) return fail("not_ready", "credential text");
    return headers;
}

}  // namespace velorn::core::net
