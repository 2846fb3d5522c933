#include "core/src/link/api/records.hpp"

#include "core/src/link/api/link_api_error.hpp"
#include "core/src/link/api/record_reader.hpp"

namespace velorn::core::link::api {
namespace {

using nlohmann::json;

FieldSpec string_field(std::string_view name, std::string& out) {
    return {name, Presence::Required, [&out](const json& v) -> Result<> {
                out = VL_TRY(json_string(v));
                return {};
            }};
}
FieldSpec opt_string_field(std::string_view name, std::optional<std::string>& out) {
    return {name, Presence::Optional, [&out](const json& v) -> Result<> {
                out = VL_TRY(json_string(v));
                return {};
            }};
}
FieldSpec i64_field(std::string_view name, std::int64_t& out) {
    return {name, Presence::Required, [&out](const json& v) -> Result<> {
                out = VL_TRY(json_i64(v));
                return {};
            }};
}
FieldSpec u64_field(std::string_view name, std::uint64_t& out) {
    return {name, Presence::Required, [&out](const json& v) -> Result<> {
                out = VL_TRY(json_u64(v));
                return {};
            }};
}
FieldSpec bool_field(std::string_view name, bool& out) {
    return {name, Presence::Required, [&out](const json& v) -> Result<> {
                out = VL_TRY(json_bool(v));
                return {};
            }};
}
FieldSpec any_field(std::string_view name, json& out) {
    return {name, Presence::Required, [&out](const json& v) -> Result<> {
                out = v;
                return {};
            }};
}

}  // namespace

Result<SessionCreated> read_session_created(const json& v) {
    SessionCreated r;
    const std::vector<FieldSpec> fields = {
                              string_field("sessionId", r.session_id),
                              any_field("iceServers", r.ice_servers),
                              i64_field("ttlSeconds", r.ttl_seconds),
                              bool_field("turn", r.turn),
                              opt_string_field("turnReason", r.turn_reason),
                              string_field("ticket", r.ticket),
                              string_field("relayUrl", r.relay_url),
                              i64_field("expiresIn", r.expires_in),
                          };
    VL_TRY(read_record(v, fields));
    return r;
}

Result<SessionAccepted> read_session_accepted(const json& v) {
    SessionAccepted r;
    const std::vector<FieldSpec> fields = {
                              any_field("iceServers", r.ice_servers),
                              u64_field("ttlSeconds", r.ttl_seconds),
                              bool_field("turn", r.turn),
                              opt_string_field("turnReason", r.turn_reason),
                              string_field("ticket", r.ticket),
                              string_field("relayUrl", r.relay_url),
                              u64_field("expiresIn", r.expires_in),
                          };
    VL_TRY(read_record(v, fields));
    return r;
}

Result<SessionInfo> read_session_info(const json& v) {
    SessionInfo r;
    const std::vector<FieldSpec> fields = {
                              string_field("sessionId", r.session_id),
                              string_field("state", r.state),
                              string_field("role", r.role),
                              i64_field("peerDeviceId", r.peer_device_id),
                              i64_field("deviceA", r.device_a),
                              i64_field("deviceB", r.device_b),
                              string_field("peerName", r.peer_name),
                              string_field("peerPlatform", r.peer_platform),
                              string_field("peerPublicKey", r.peer_public_key),
                              string_field("peerKeyFingerprint", r.peer_key_fingerprint),
                              opt_string_field("peerCreatedAt", r.peer_created_at),
                              opt_string_field("peerKeyChangedAt", r.peer_key_changed_at),
                              opt_string_field("peerKeyRegisteredAt", r.peer_key_registered_at),
                              string_field("createdAt", r.created_at),
                              opt_string_field("acceptedAt", r.accepted_at),
                              string_field("expiresAt", r.expires_at),
                              {"channels", Presence::DefaultList,
                               [&r](const json& c) -> Result<> {
                                   r.channels = VL_TRY(json_string_list(c));
                                   return {};
                               }},
                          };
    VL_TRY(read_record(v, fields));
    return r;
}

Result<TicketResp> read_ticket_resp(const json& v) {
    TicketResp r;
    const std::vector<FieldSpec> fields = {
                              string_field("ticket", r.ticket),
                              opt_string_field("relayUrl", r.relay_url),
                              {"expiresIn", Presence::Optional,
                               [&r](const json& e) -> Result<> {
                                   r.expires_in = VL_TRY(json_i64(e));
                                   return {};
                               }},
                          };
    VL_TRY(read_record(v, fields));
    return r;
}

nlohmann::ordered_json create_body(std::int64_t peer_device_id) {
    nlohmann::ordered_json j;
    j["peerDeviceId"] = peer_device_id;
    return j;
}

nlohmann::ordered_json reason_body(std::string_view reason) {
    nlohmann::ordered_json j;
    j["reason"] = clean_reason(reason);
    return j;
}

nlohmann::ordered_json usage_body(const UsageReport& report) {
    nlohmann::ordered_json j;
    j["path"] = report.path;
    j["bytesUp"] = report.bytes_up;
    j["bytesDown"] = report.bytes_down;
    j["secs"] = report.secs;
    if (report.channel) j["channel"] = *report.channel;
    return j;
}

nlohmann::ordered_json channel_body(grants::GrantFeature feature, std::optional<std::uint16_t> port) {
    nlohmann::ordered_json j;
    j["kind"] = std::string(grants::grant_feature_name(feature));
    if (port) j["port"] = *port;
    return j;
}

}  // namespace velorn::core::link::api
