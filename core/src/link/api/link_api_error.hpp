#pragma once
// The failure of every link API call, and the checks that run before a request is made.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::link::api {

struct LinkApiError {
    // A code of this client ("rate_limited", "timeout", "network", "unauthorized", "forbidden",
    // "not_found", "conflict", "too_large", "server_error", "bad_session", "not_ready") or the
    // service's own `error` text.
    std::string code;
    std::optional<std::string> session_id;  // the refusal's `sessionId`, when it was a string
    // The reply's status; 429 for local refusals; 200 for a 2xx reply of the wrong shape; 0 when no
    // reply arrived or nothing was sent.
    std::uint16_t status = 0;
    // "rate_limited": whole seconds until the budget takes a request again (the service's Retry-After,
    // the cool-down or the local window), when known.
    std::optional<std::uint64_t> wait_secs;

    bool operator==(const LinkApiError&) const = default;
    // As the front end sees it: the code alone.
    Error to_error() const { return Error{code, {}, {}, 0}; }
};

template <class T>
using LinkApiResult = std::expected<T, LinkApiError>;

inline std::unexpected<LinkApiError> link_fail(std::string code, std::uint16_t status = 0,
                                               std::optional<std::string> session_id = std::nullopt) {
    return std::unexpected(LinkApiError{std::move(code), std::move(session_id), status, std::nullopt});
}

// A refusal of the budget, local or the service's 429, with the seconds it asks to wait.
inline std::unexpected<LinkApiError> link_rate_limited(std::uint64_t wait_secs) {
    return std::unexpected(LinkApiError{"rate_limited", std::nullopt, 429, wait_secs});
}

// 1 to 64 bytes, each a hexadecimal digit (either case) or "-"; otherwise "bad_session", status 0.
LinkApiResult<void> check_session_id(std::string_view id);

// The reason as sent when ending or rejecting: unchanged when it is 1 to 32 ASCII letters, digits or
// "_", else "error".
std::string clean_reason(std::string_view reason);

}  // namespace velorn::core::link::api
