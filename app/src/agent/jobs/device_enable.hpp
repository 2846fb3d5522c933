#pragma once
// The assistant's per-device setting, kept on the service: forwarded unchanged, but a change that
// widens what the assistant can reach is put to the user first, naming what becomes reachable.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/confirm/job_texts.hpp"
#include "core/src/base/error.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::agent::jobs {

struct EnableScope {
    bool allow_all = false;
    std::vector<std::int64_t> connection_ids;
    bool operator==(const EnableScope&) const = default;
};

// The integers of an array that fit 64 bits, in order, duplicates kept; nothing else.
std::vector<std::int64_t> agent_json_ids(const nlohmann::json* value);

// What the change adds to the current record (none: nothing widens, no consent needed).
std::optional<EnableScope> agent_enable_scope(const nlohmann::json* current, const nlohmann::json& body);

// id -> label from the saved-connection lists, a later item replacing an earlier one.
void add_connection_labels(std::map<std::int64_t, std::string>& labels, const nlohmann::json& list);

confirm::ConfirmTexts agent_enable_prompt(bool allow_all, const std::vector<std::string>& labels, bool english);

// What of the setting's members the consent reads could be read otherwise: `enabled` or
// `allowAllConnections` not a boolean, `connectionIds` not a list of 64-bit integers. None: all as read.
std::optional<std::string> agent_body_misread(const nlohmann::json& body);

// Whether a change the service took turns the assistant off: `enabled` false in what was sent or in the
// service's answer. A change that does not mention `enabled` leaves it as it was.
bool agent_turned_off(const nlohmann::json& sent, const nlohmann::json& answer);

inline constexpr std::uint64_t k_enable_confirm_secs = 120;

struct DevicePutInputs {
    std::optional<std::int64_t> registered_id;
    bool english = false;
    std::function<bool(const confirm::ConfirmTexts&)> ask;
};

// Blocks: run on the blocking pool. "not_this_device", "cancelled", the client's text, the answer's
// `error` or "HTTP {status}"; else the service's answer (null when it is not JSON).
Result<nlohmann::json> agent_device_put(const core::sync::SyncClient& client, const DevicePutInputs& in,
                                        std::int64_t device_id, const nlohmann::ordered_json& body);

}  // namespace velorn::app::agent::jobs
