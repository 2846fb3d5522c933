#pragma once
// The records the link API exchanges with the service. Replies are read from a JSON object by
// member name, or from an array of the members in table order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/feature.hpp"

namespace velorn::core::link::api {

// Reply to creating a session.
struct SessionCreated {
    std::string session_id;
    nlohmann::json ice_servers;  // kept unparsed (null allowed) and handed on unchanged
    std::int64_t ttl_seconds = 0;
    bool turn = false;
    std::optional<std::string> turn_reason;
    std::string ticket;     // presented to the relay
    std::string relay_url;  // the relay WebSocket
    std::int64_t expires_in = 0;
};

// Reply to accepting a session: the connection fields of SessionCreated, non-negative integers.
struct SessionAccepted {
    nlohmann::json ice_servers;
    std::uint64_t ttl_seconds = 0;
    bool turn = false;
    std::optional<std::string> turn_reason;
    std::string ticket;
    std::string relay_url;
    std::uint64_t expires_in = 0;
};

// Reply to reading one session. Time members keep the service's text.
struct SessionInfo {
    std::string session_id;
    std::string state;  // "pending", ...
    std::string role;   // "a" (created it) or "b" (invited)
    std::int64_t peer_device_id = 0;
    std::int64_t device_a = 0;
    std::int64_t device_b = 0;
    std::string peer_name;
    std::string peer_platform;
    std::string peer_public_key;
    std::string peer_key_fingerprint;
    std::optional<std::string> peer_created_at;
    std::optional<std::string> peer_key_changed_at;
    std::optional<std::string> peer_key_registered_at;
    std::string created_at;
    std::optional<std::string> accepted_at;
    std::string expires_at;
    std::vector<std::string> channels;
};

// Reply to a ticket request.
struct TicketResp {
    std::string ticket;
    std::optional<std::string> relay_url;
    std::optional<std::int64_t> expires_in;
};

// Body of a usage report: the path's name ("host", "srflx", "relay", "ws") and the traffic since the
// last report.
struct UsageReport {
    std::string path;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::uint64_t secs = 0;
    std::optional<std::string> channel;
};

// Readers; the error ("invalid_record") names the field.
Result<SessionCreated> read_session_created(const nlohmann::json& v);
Result<SessionAccepted> read_session_accepted(const nlohmann::json& v);
Result<SessionInfo> read_session_info(const nlohmann::json& v);
Result<TicketResp> read_ticket_resp(const nlohmann::json& v);

// Request bodies (members in this order; optional members left out, never null).
nlohmann::ordered_json create_body(std::int64_t peer_device_id);
nlohmann::ordered_json reason_body(std::string_view reason);  // cleaned with clean_reason
nlohmann::ordered_json usage_body(const UsageReport& report);
nlohmann::ordered_json channel_body(grants::GrantFeature feature, std::optional<std::uint16_t> port);

}  // namespace velorn::core::link::api
