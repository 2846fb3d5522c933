#include "core/src/link/session/hub_event.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <vector>

#include "core/src/grants/grants_msg.hpp"

namespace velorn::core::link::session {
namespace {

using nlohmann::json;

enum class Type { Str, OptStr, I64, Any, Feature, OptU16 };

struct Field {
    std::string_view key;
    Type type;
};

std::string escape(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

// How an offending value is named in a message.
std::string found(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: {
            std::string n = fmt::format("{}", v.get<double>());
            if (n.find_first_of(".eEn") == std::string::npos) n += ".0";  // 7 -> 7.0; inf and nan stay
            return fmt::format("floating point `{}`", n);
        }
        case json::value_t::string: return fmt::format("string \"{}\"", escape(v.get<std::string>()));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string integer_text(const json& v) {
    return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

// None when the value fits the field; else the message.
std::optional<std::string> check(const json& v, Type type) {
    switch (type) {
        case Type::OptStr:
            if (v.is_null()) return std::nullopt;
            [[fallthrough]];
        case Type::Str:
            if (!v.is_string()) return "invalid type: " + found(v) + ", expected a string";
            return std::nullopt;
        case Type::I64:
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return "invalid value: integer `" + integer_text(v) + "`, expected i64";
            if (!v.is_number_integer()) return "invalid type: " + found(v) + ", expected i64";
            return std::nullopt;
        case Type::OptU16:
            if (v.is_null()) return std::nullopt;
            if (!v.is_number_integer()) return "invalid type: " + found(v) + ", expected u16";
            if ((v.is_number_unsigned() && v.get<std::uint64_t>() > 65535) ||
                (!v.is_number_unsigned() && (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535)))
                return "invalid value: integer `" + integer_text(v) + "`, expected u16";
            return std::nullopt;
        case Type::Feature: {
            if (!v.is_string()) return "invalid type: " + found(v) + ", expected a string";
            const auto& name = v.get_ref<const std::string&>();
            if (grants::grant_feature_from_name(name)) return std::nullopt;
            std::string names;
            for (auto n : grants::k_grant_feature_names) names += (names.empty() ? "`" : ", `") + std::string(n) + "`";
            return "unknown variant `" + name + "`, expected one of " + names;
        }
        case Type::Any: return std::nullopt;
    }
    return std::nullopt;
}

bool optional_type(Type t) { return t == Type::OptStr || t == Type::OptU16; }

// The fields' values in declaration order (null for an absent optional field), or the message.
std::variant<std::vector<json>, std::string> read_fields(const json& payload, std::string_view record,
                                                         std::span<const Field> fields) {
    std::vector<json> values(fields.size());
    if (payload.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != it.key()) continue;
                if (auto problem = check(*it, fields[i].type)) return *problem;
                values[i] = *it;
                seen[i] = true;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && !optional_type(fields[i].type)) return fmt::format("missing field `{}`", fields[i].key);
        return values;
    }
    if (payload.is_array()) {
        const std::size_t n = payload.size();
        if (n < fields.size())
            return fmt::format("invalid length {}, expected struct {} with {} element{}", n, record, fields.size(),
                               fields.size() == 1 ? "" : "s");
        if (n > fields.size()) return fmt::format("invalid length {}, expected fewer elements in array", n);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto problem = check(payload[i], fields[i].type)) return *problem;
            values[i] = payload[i];
        }
        return values;
    }
    return fmt::format("invalid type: {}, expected struct {}", found(payload), record);
}

std::optional<std::string> opt_str(const json& v) {
    return v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
}

constexpr std::array<Field, 9> k_session_request = {{{"sessionId", Type::Str},
                                                     {"fromDeviceId", Type::I64},
                                                     {"fromName", Type::Str},
                                                     {"fromPlatform", Type::Str},
                                                     {"fromCreatedAt", Type::OptStr},
                                                     {"fromKeyFingerprint", Type::Str},
                                                     {"fromKeyChangedAt", Type::OptStr},
                                                     {"fromKeyRegisteredAt", Type::OptStr},
                                                     {"expiresAt", Type::Str}}};
constexpr std::array<Field, 1> k_session_accepted = {{{"sessionId", Type::Str}}};
constexpr std::array<Field, 2> k_session_ended = {{{"sessionId", Type::Str}, {"reason", Type::Str}}};
constexpr std::array<Field, 3> k_signal = {{{"sessionId", Type::Str}, {"fromDeviceId", Type::I64}, {"payload", Type::Any}}};
constexpr std::array<Field, 4> k_channel_request = {
    {{"sessionId", Type::Str}, {"kind", Type::Feature}, {"fromDeviceId", Type::I64}, {"port", Type::OptU16}}};
constexpr std::array<Field, 3> k_caps_nudge = {
    {{"fromDeviceId", Type::I64}, {"feature", Type::Str}, {"reasonCode", Type::Str}}};

template <std::size_t N, class Build>
std::variant<HubEvent, std::string> read_record(const json& payload, std::string_view name,
                                                const std::array<Field, N>& fields, Build build) {
    auto values = read_fields(payload, name, fields);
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
            return HubSessionRequest{v[0].get<std::string>(), v[1].get<std::int64_t>(), v[2].get<std::string>(),
                                     v[3].get<std::string>(), opt_str(v[4]), v[5].get<std::string>(),
                                     opt_str(v[6]), opt_str(v[7]), v[8].get<std::string>()};
        });
    if (name == "LinkSessionAccepted")
        return read_record(p, "HubSessionAccepted", k_session_accepted,
                                               [](const std::vector<json>& v) { return HubSessionAccepted{v[0].get<std::string>()}; });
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
    if (name == "LinkUnattendedRevoked" || name == "LinkUnattendedConnected") return HubEvent(HubUnattended{});
    if (name == "LinkSignalFailed") {
        HubSignalFailed failed;
        if (p.is_object()) {
            if (auto it = p.find("sessionId"); it != p.end() && it->is_string()) failed.session_id = it->get<std::string>();
            if (auto it = p.find("error"); it != p.end() && it->is_string())
                failed.error = grants::cut_chars(it->get<std::string>(), 200);
        }
        return HubEvent(std::move(failed));
    }
    return "unknown_event: " + grants::cut_chars(name, 40);
}

Result<HubChannelRequest> read_hub_channel_request(const nlohmann::json& payload) {
    auto values = read_fields(payload, "HubChannelRequest", k_channel_request);
    if (auto* problem = std::get_if<std::string>(&values)) return fail("bad_payload", *problem);
    return channel_request_of(std::get<std::vector<json>>(values));
}

std::string_view hub_signal_failure_code(std::string_view text) {
    for (std::string_view code : {"not_member", "peer_offline", "too_large", "rate_limited", "ended"})
        if (text == code) return code;
    return "error";
}

}  // namespace velorn::core::link::session
