#pragma once
// Failed answers of the sync service as texts for the user and codes for the engine.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::core::sync {

// The service's code for a device it removed or does not know.
inline constexpr std::string_view k_device_revoked_code = "device_revoked_or_unknown";
inline constexpr std::string_view k_quota_exceeded_code = "quota_exceeded";

// The user text of a failed answer: the body's JSON `error` string (its first 500 characters) when there
// is one; for 502-504
// "Sunucuya şu an ulaşılamıyor (HTTP N), birazdan tekrar denenecek"; for an HTML page or an empty body
// "Sunucu hatası (HTTP N)"; else "HTTP N: " and the first 160 characters of the body.
std::string sync_error_message(std::uint16_t status, std::string_view body);

// The body as text: UTF-8 with malformed sequences replaced.
std::string body_text(std::string_view bytes);

// `sync_error_message` of an answer.
std::string sync_http_error_text(const net::HttpResponse& response);

// A failed answer as an error: code = the service's `error` string when the body has one (so the
// engine can tell "device_revoked_or_unknown" and "quota_exceeded" apart), else "http_<status>"; the
// text is `sync_http_error_text`.
Error http_failure(const net::HttpResponse& response);

// A request that got no answer: its code ("net:connect", "net:timeout", ...) with the text
// "error sending request: ...".
Error transport_failure(const Error& e);
bool is_transport_failure(const Error& e);

// Retry-After as whole seconds: visible ASCII or tab only, trimmed, digits with one optional "+",
// fitting 64 bits unsigned.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// For registration: 403 or 429 with `error` "too_many_requests", "invalid_email_code" or
// "email_code_required" gives the code, ":" and the body object (with `retryAfterSeconds` from the
// header when it has one); every other answer `sync_error_message`.
std::string sync_register_error(const net::HttpResponse& response);

// {"status": N, "body": <body as JSON, or null>}.
nlohmann::ordered_json sync_read_json_body(const net::HttpResponse& response);

}  // namespace velorn::core::sync
