#pragma once
// The notification budget of extensions: recent notification times, and the question to the user
// when an extension reaches its limit per minute. Blocking (the question waits up to 120 s).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/mod/state.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::chrono::seconds k_notify_ask_wait{120};

// Appends now to the extension's notification times (at most 100 kept).
void ext_mark_activity(ExtState& state, const std::string& ext_id);
// Notifications of the last 60 s, after dropping older times.
std::size_t ext_recent_notifications(ExtState& state, const std::string& ext_id);
// Counts a notification when fewer than `limit` were counted in the last 60 s, and says whether it
// did: the count and the mark are one step, so calls at the same time never pass the limit together.
bool ext_take_notification(ExtState& state, const std::string& ext_id, std::uint32_t limit);

BridgeError notify_limit_error(std::uint32_t limit);

// Emits ext:notify-limit, waits for ext_notify_limit_answer (or `wait`), emits ext:notify-limit-done;
// a chosen option becomes the extension's limit (at the service too). An abandoned wait leaves no
// pending question behind. `tr` and `en` are the service's texts for the question (null when none).
BridgeResult<void> ext_notify_limit_ask(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                        const std::string& ext_id, std::uint32_t limit,
                                        const std::vector<std::uint32_t>& options,
                                        const std::optional<nlohmann::ordered_json>& tr = std::nullopt,
                                        const std::optional<nlohmann::ordered_json>& en = std::nullopt,
                                        std::chrono::milliseconds wait = k_notify_ask_wait);

// The user's answer: a number, or null to stop asking. False when no question waits.
bool ext_notify_limit_answer(ExtState& state, const std::string& ext_id, std::optional<std::int64_t> value,
                             std::optional<std::uint64_t> ask_id = std::nullopt);

}  // namespace velorn::app::ext
