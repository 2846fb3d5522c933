#include "core/src/link/api/link_api_error.hpp"

#include <algorithm>

namespace velorn::core::link::api {

LinkApiResult<void> check_session_id(std::string_view id) {
    const bool ok = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
    if (!ok) return link_fail("bad_session");
    return {};
}

std::string clean_reason(std::string_view reason) {
    const bool ok = !reason.empty() && reason.size() <= 32 && std::all_of(reason.begin(), reason.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
    return ok ? std::string(reason) : std::string("error");
}

}  // namespace velorn::core::link::api
