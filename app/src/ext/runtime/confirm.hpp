#pragma once
// The user's approval of an extension request the service answered 428 "confirmation_required":
// the question goes out as ext:confirm, the answer comes back through ext_confirm_answer, the
// approval (or refusal) is reported to "/api/ext/v1/confirmations/<id>". Blocking: the wait lasts
// the service's `expiresIn` (below 120 s), else 120 s.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/mod/state.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::chrono::seconds k_confirm_wait_max{120};

// 1 to 100 bytes of ASCII letters, digits, "-" and "_".
bool confirmation_id_ok(std::string_view id);
// One of "once", "15m", "1h", "1d", "2d", "7d".
bool confirm_mode_ok(std::string_view mode);

// The local wait for a 428 body: its `expiresIn` when an integer in [0, 120), else 120 s.
std::chrono::seconds confirm_wait_of(const nlohmann::ordered_json& body);

// Asks the user; success once the service accepted the approval.
BridgeResult<void> ext_server_confirm(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                      const std::string& ext_id, const std::string& confirmation_id,
                                      const nlohmann::ordered_json& body);

// The user's answer (a mode, or none for a refusal). A refusal is reported to the service before the
// waiting call is released. Empty, or "geçersiz kip" for an unknown mode (the question stays open).
// With `ext_id` only that extension's question is answered (else the first waiting for the id); with
// `ask_id` only that ask: an answer to one since replaced is dropped, nothing reported.
std::optional<std::string> ext_confirm_answer(ExtState& state, core::net::HttpClient& client,
                                              const std::string& confirmation_id,
                                              const std::optional<std::string>& mode,
                                              const std::optional<std::string>& ext_id = std::nullopt,
                                              std::optional<std::uint64_t> ask_id = std::nullopt);

}  // namespace velorn::app::ext
