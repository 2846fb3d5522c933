#pragma once
// The lines of the program bridge protocol "jsonl-v1": the hello and the check of its answer, the
// request, the reply, the event, and the cleaning of texts that come from programs and peers. Pure
// functions; any thread.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::programs::bridge {

// The coded error of a bridge call: the bridge's own codes ("bridge_unavailable", "bad_response",
// "too_large", "timeout", "bad_request") or the program's own code, with a Turkish message. A failure
// after the request went out is never "bridge_unavailable": only that code is worth a restart and a
// second sending.
struct BridgeError {
    std::string code;
    std::string message;
    bool operator==(const BridgeError&) const = default;
};

template <class T = void>
using BridgeResult = std::expected<T, BridgeError>;

inline std::unexpected<BridgeError> bridge_fail(std::string code, std::string message) {
    return std::unexpected(BridgeError{std::move(code), std::move(message)});
}

inline constexpr std::size_t k_params_limit = 65'536;
inline constexpr std::size_t k_event_limit = 65'536;
inline constexpr std::size_t k_reply_limit = 1'048'576;
inline constexpr std::size_t k_hello_limit = 1'024;

// This device as programs see it; none while no registered device is signed in.
struct DeviceIdentity {
    std::int64_t device_id = 0;
    std::string device_name;
};

// Keeps a line feed and every character from U+0020 on outside U+007F..U+009F, stopping after
// `limit` kept characters.
std::string text_strip_controls(std::string_view text, std::size_t limit);
// text_strip_controls(text, 64) with every line feed written as a blank.
std::string device_name_clean(std::string_view name);

// 1 to 64 of A-Z a-z 0-9 . _ : -
bool bridge_error_code_ok(std::string_view code);
// 1 to 32: a-z first, then a-z 0-9 _
bool method_name_ok(std::string_view name);

// The next request id of the process (the first is 1).
std::uint64_t bridge_next_request_id();

// The hello without its line end, or none without a template. The template's members follow "cmd"
// and "proto_version"; "deviceId"/"deviceName" (when `identity` is known) and "programId" replace
// template members of the same name in place.
std::optional<std::string> bridge_hello_msg(const std::optional<std::string>& hello_template,
                                            const std::string& program_id,
                                            const std::optional<DeviceIdentity>& identity);
BridgeResult<> bridge_hello_reply_check(std::string_view line);

// {"id","method","params"} + LF; null params become {}.
BridgeResult<std::string> bridge_request_msg(std::uint64_t id, const std::string& method,
                                             const nlohmann::ordered_json& params);
// The reply's "result", or the program's own error (cleaned; one of the bridge's own codes becomes
// "program_error"), or the bridge's.
BridgeResult<nlohmann::ordered_json> bridge_reply_parse(std::string_view line, std::uint64_t id);
// {"event","params"} + LF.
BridgeResult<std::string> bridge_event_msg(const std::string& name, const nlohmann::ordered_json& params);

}  // namespace velorn::app::programs::bridge
