#pragma once
// Reading the service's answers to transfer requests and naming failures: Retry-After, the error
// codes of answer bodies, the transport error classes, Content-Range and readable failure texts.
// Pure functions; none of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::core::transfer {

// The longest wait a Retry-After value may ask for.
inline constexpr std::uint64_t k_max_retry_after = 120;

// The first "retry-after" header as whole seconds, at most 120: visible ASCII and tabs only, trimmed,
// an optional "+" and decimal digits that fit 64 bits. None otherwise (dates included).
std::optional<std::uint64_t> parse_retry_after(const net::Headers& headers);
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value);

// The first header of that (lower-case) name, when every byte is a tab or 32..126.
std::optional<std::string> header_text(const net::Headers& headers, std::string_view lower_name);

// Body codes: a JSON object whose "error" member is exactly the code.
bool is_buffer_full(std::string_view body);
std::optional<std::string> upload_conflict_code(std::string_view body);  // "merging", "already_completed"
bool is_server_unavailable(long status, std::string_view body);           // 503 and "server_unavailable"

// "net:timeout", "net:connect" or "net:other: <description>" for a transport failure of the client.
std::string classify_net_error(const Error& error);

// The body's JSON "message" string, else its "error" string (either cut to its first 500 characters),
// else "HTTP <status>".
std::string server_error_text(long status, std::string_view body);

// A refused download's code (the "error" member when it is a string of letters, digits, "-", "."
// and "_") and message ("message", else "error", cut to its first 500 characters; else the first 200
// characters of a body that is not empty and does not start with "<"; else "HTTP <status>").
std::pair<std::optional<std::string>, std::string> http_error_detail(long status, std::string_view body);

// "bytes START-END/TOTAL": the start and, when it is a number, the total.
struct ContentRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// An unsigned decimal with an optional leading "+" that fits 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);

}  // namespace velorn::core::transfer
