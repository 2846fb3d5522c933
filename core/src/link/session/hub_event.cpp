#include "core/src/link/session/hub_event.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <vector>

#include "core/src/base/json_fields.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::core::link::session {
namespace {

using nlohmann::json;

std::optional<std::string> opt_str(const json& v) {
    return v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
}

constexpr std::array<JsonField, 9> k_session_request = {{{"sessionId", FieldType::Str},
                                                         {"fromDeviceId", FieldType::I64},
                                                         {"fromName", FieldType::Str},
                                                         {"fromPlatform", FieldType::Str},
                                                         {"fromCreatedAt", FieldType::OptStr},
                                                         {"fromKeyFingerprint", FieldType::Str},
                                                         {"fromKeyChangedAt", FieldType::OptStr},
                                                         {"fromKeyRegisteredAt", FieldType::OptStr},
                                                         {"expiresAt", FieldType::Str}}};
constexpr std::array<JsonField, 1> k_session_accepted = {{{"sessionId", FieldType::Str}}};
constexpr std::array<JsonField, 2> k_session_ended = {
    {{"sessionId", FieldType::Str}, {"reason", FieldType::Str}}};
constexpr std::array<JsonField, 3> k_signal = {
    {{"sessionId", FieldType::Str}, {"fromDeviceId", FieldType::I64}, {"payload", FieldType::Any}}};
constexpr std::array<JsonField, 4> k_channel_request = {
    {{"sessionId", FieldType::Str},
     {"kind", FieldType::Enum, grants::k_grant_feature_names},
     {"fromDeviceId", FieldType::I64},
     {"port", FieldType::OptU16}}};
constexpr std::array<JsonField, 3> k_caps_nudge = {
    {{"fromDeviceId", FieldType::I64}, {"feature", FieldType::Str}, {"reasonCode", FieldType::Str}}};

template <std::size_t N, class Build>
std::variant<HubEvent, std::string> read_record(const json& payload, std::string_view name,
                                                const std::array<JsonField, N>& fields, Build build) {
    auto values = read_json_fields(payload, name, fields);
    if (auto* problem = std::get_if<std::string>(&values)) return "bad_payload: " + *problem;
    return HubEvent(build(std::get<std::vector<json>>(values)));
}

HubChannelRequest channel_request_of(const std::vector<json>& v) {
    return {v[0].get<std::string>(), v[2].get<std::int64_t>(),
            v[3].is_null() ? std::nullopt : std::optional(v[3].get<std::uint16_t>()),
            *grants::grant_feature_from_name(v[1].get<std::string>())};
}

}  // namespace

std::variant<HubEvent, std::string> hub_event_parse(const HubIn& message) {
    const std::string& name = message.event;
    const json& p = message.payload;
    if (name == "LinkSessionRequest")
        return read_record(p, "HubSessionRequest", k_session_request, [](const std::vector<json>& v) {
            return HubSessionRequest{v[0].get<std::string>(), v[1].get<std::int64_t>(),
                                     v[2].get<std::string>(), v[3].get<std::string>(),
                                     opt_str(v[4]),           v[5].get<std::string>(),
                                     opt_str(v[6]),           opt_str(v[7]),
                                     v[8].get<std::string>()};
        });
    if (name == "LinkSessionAccepted")
        return read_record(p, "HubSessionAccepted", k_session_accepted, [](const std::vector<json>& v) {
            return HubSessionAccepted{v[0].get<std::string>()};
        });
    if (name == "LinkSessionEnded")
        return read_record(p, "HubSessionEnded", k_session_ended, [](const std::vector<json>& v) {
            return HubSessionEnded{v[0].get<std::string>(), v[1].get<std::string>()};
        });
    if (name == "LinkSignal")
        return read_record(p, "HubSignal", k_signal, [](const std::vector<json>& v) {
            return HubSignal{v[0].get<std::string>(), v[1].get<std::int64_t>(), v[2]};
        });
    if (name == "LinkChannelRequest")
        return read_record(p, "HubChannelRequest", k_channel_request, channel_request_of);
    if (name == "LinkCapsNudge")
        return read_record(p, "HubCapsNudge", k_caps_nudge, [](const std::vector<json>& v) {
            return HubCapsNudge{v[0].get<std::int64_t>(), v[1].get<std::string>(), v[2].get<std::string>()};
        });
    if (name == "LinkUnattendedRevoked" || name == "LinkUnattendedConnected")
        return HubEvent(HubUnattended{});
    if (name == "LinkSignalFailed") {
        HubSignalFailed failed;
        if (p.is_object()) {
            if (auto it = p.find("sessionId"); it != p.end() && it->is_string())
                failed.session_id = it->get<std::string>();
            if (auto it = p.find("error"); it != p.end() && it->is_string())
                failed.error = cut_chars(it->get<std::string>(), 200);
        }
        return HubEvent(std::move(failed));
    }
    return "unknown_event: " + cut_chars(name, 40);
}

Result<HubChannelRequest> read_hub_channel_request(const nlohmann::json& payload) {
    auto values = read_json_fields(payload, "HubChannelRequest", k_channel_request);
    if (auto* problem = std::get_if<std::string>(&values)) return fail("bad_payload", *problem);
    return channel_request_of(std::get<std::vector<json>>(values));
}

std::string_view hub_signal_failure_code(std::string_view text) {
    for (std::string_view code : {"not_member", "peer_offline", "too_large", "rate_limited", "ended"})
        if (text == code) return code;
    return "error";
}

}  // namespace velorn::core::link::session
