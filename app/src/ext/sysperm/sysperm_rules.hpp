#pragma once
// The checks and helpers of the system-service methods: which names belong here, the page-only rule,
// download names and the save rate, the share request, the assistant's request body and the
// service's answers, and the interface language slot that system.info reports.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "app/src/ext/sysperm/sysperm_state.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_download_rate_max = 20;
inline constexpr std::chrono::seconds k_download_rate_window{60};

// The ten methods of the system services (byte-wise, case-sensitive).
bool is_sysperm_method(std::string_view method);

// "ui_only" "{label} yalnız arayüzden çağrılır" for a call of the background script.
BridgeResult<void> sysperm_ui_only(bool background, std::string_view label);

// "bg" for the background script; else the call's `__owner` when it is 1 to 64 bytes and not "bg";
// else "ui".
std::string call_owner(const nlohmann::ordered_json& args, bool background);

// A file name safe on every system the user's files travel to; never empty ("dosya").
std::string download_file_name(std::string_view requested);
// "name" for n = 0, else "stem (n).ext" when 1 to 10 bytes follow a dot that is not the first
// character, else "name (n)".
std::string numbered_file_name(std::string_view name, std::uint32_t n);
// Admits at most 20 saves of one extension in any 60 s; `now` is the monotonic clock's.
bool download_rate_ok(SyspermState& state, const std::string& ext_id, std::chrono::steady_clock::time_point now);

// An optional text member: absent, null or blank is none; longer than `max_chars` characters or not
// a text is `bad_request`.
BridgeResult<std::optional<std::string>> opt_text_arg(const nlohmann::ordered_json& args, std::string_view key,
                                                      std::size_t max_chars);

// {mode:"dialog", title, text, url} of share.share.
BridgeResult<nlohmann::ordered_json> sysperm_share_request(const nlohmann::ordered_json& args);

// {prompt, system?} of assistant.ask.
BridgeResult<nlohmann::ordered_json> assistant_ask_body(const nlohmann::ordered_json& args);

// The service's answer to profile.get and assistant.ask as the extension sees it.
BridgeResult<nlohmann::ordered_json> sysperm_service_reply(const ExtServerReply& reply);

// The interface language slot (ext_ui_language): 1 to 20 ASCII letters, digits, "-" and "_" replace
// it, anything else is ignored.
void ext_ui_language_set(SyspermState& state, std::string_view lang);
std::string ext_ui_language_get(SyspermState& state);  // "tr" while never set

}  // namespace velorn::app::ext
