#include "core/src/link/caps_registry/cap_read.hpp"

#include <array>
#include <limits>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/link/caps_registry/record_json.hpp"

namespace velorn::core::link::caps_registry {
namespace {

using nlohmann::json;

std::unexpected<std::string> missing(std::string_view member) {
    return std::unexpected("missing field `" + std::string(member) + "`");
}

std::unexpected<std::string> wrong_type(std::string_view member, const json& v, std::string_view wanted) {
    return std::unexpected("invalid type: " + std::string(v.type_name()) + " for `" + std::string(member) +
                           "`, expected " + std::string(wanted));
}

std::unexpected<std::string> unknown_variant(const std::string& got, std::initializer_list<std::string_view> names) {
    std::string text = "unknown variant `" + std::string(cut_to_bytes(got, k_cap_text_bytes)) + "`, expected one of";
    bool first = true;
    for (auto n : names) {
        text += first ? " `" : ", `";
        text += n;
        text += '`';
        first = false;
    }
    return std::unexpected(std::move(text));
}

// A text of the record, cut on a character boundary: records come from peers.
std::string cap_text(const json& v) { return std::string(cut_to_bytes(v.get_ref<const std::string&>(), k_cap_text_bytes)); }

const json* member(const json& obj, std::string_view name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

constexpr std::array<std::string_view, 8> k_fix_kinds = {
    "request_permission", "open_settings", "restart_portal", "install_package",
    "update_os",          "update_app",    "install_component", "docs"};
constexpr std::array<const char*, 8> k_fix_members = {"permission", "target", nullptr, "name",
                                                       "min",        nullptr,  "id",    "url"};

std::optional<std::string> opt_string(const json& obj, std::string_view name, bool& bad) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return v->get<std::string>();
}

}  // namespace

ReadResult<StringMap> string_map_from_json(const json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected a map");
    StringMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it->is_string()) return wrong_type(it.key(), *it, "a string");
        out[std::string(cut_to_bytes(it.key(), k_cap_text_bytes))] = cap_text(*it);
    }
    return out;
}

ReadResult<Reason> reason_from_json(const json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected struct Reason");
    const json* code = member(v, "code");
    if (!code) return missing("code");
    if (!code->is_string()) return wrong_type("code", *code, "a string");
    Reason r{cap_text(*code), {}};
    if (const json* params = member(v, "params")) {
        auto map = string_map_from_json(*params);
        if (!map) return std::unexpected("params: " + map.error());
        r.params = std::move(*map);
    }
    return r;
}

ReadResult<Fix> fix_from_json(const json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected enum Fix");
    const json* kind = member(v, "kind");
    if (!kind) return missing("kind");
    std::size_t index = k_fix_kinds.size();
    if (kind->is_string()) {
        const auto name = kind->get<std::string>();
        for (std::size_t i = 0; i < k_fix_kinds.size(); ++i)
            if (k_fix_kinds[i] == name) index = i;
        if (index == k_fix_kinds.size())
            return unknown_variant(name, {"request_permission", "open_settings", "restart_portal", "install_package",
                                          "update_os", "update_app", "install_component", "docs"});
    } else if (kind->is_number_unsigned() && kind->get<std::uint64_t>() < k_fix_kinds.size()) {
        index = static_cast<std::size_t>(kind->get<std::uint64_t>());
    } else {
        return std::unexpected("invalid value for `kind`, expected a variant name or index 0..7");
    }
    Fix fix;
    fix.kind = static_cast<Fix::Kind>(index);
    if (const char* field = k_fix_members[index]) {
        const json* value = member(v, field);
        if (!value) return missing(field);
        if (!value->is_string()) return wrong_type(field, *value, "a string");
        fix.value = cap_text(*value);
    }
    return fix;
}

ReadResult<Cap> cap_from_json(const json& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected enum Cap");
    const json* state = member(v, "state");
    if (!state) return missing("state");
    const std::string name = state->is_string() ? state->get<std::string>() : std::string();
    if (!state->is_string()) return wrong_type("state", *state, "a string");
    if (name == "supported") {
        CapSupported s;
        if (const json* detail = member(v, "detail")) {
            auto map = string_map_from_json(*detail);
            if (!map) return std::unexpected("detail: " + map.error());
            s.detail = std::move(*map);
        }
        return s;
    }
    if (name == "needs_permission" || name == "unsupported") {
        const json* reason = member(v, "reason");
        if (!reason) return missing("reason");
        auto r = reason_from_json(*reason);
        if (!r) return std::unexpected("reason: " + r.error());
        const json* fix = member(v, "fix");
        if (name == "needs_permission") {
            if (!fix) return missing("fix");
            auto f = fix_from_json(*fix);
            if (!f) return std::unexpected("fix: " + f.error());
            return CapNeedsPermission{std::move(*r), std::move(*f)};
        }
        CapUnsupported u{std::move(*r), std::nullopt};
        if (fix && !fix->is_null()) {
            auto f = fix_from_json(*fix);
            if (!f) return std::unexpected("fix: " + f.error());
            u.fix = std::move(*f);
        }
        return u;
    }
    if (name == "disabled") {
        const json* by = member(v, "by");
        if (!by) return missing("by");
        if (!by->is_string()) return wrong_type("by", *by, "a string");
        const auto text = by->get<std::string>();
        if (text == "user") return CapDisabled{CapDisabled::By::User};
        if (text == "policy") return CapDisabled{CapDisabled::By::Policy};
        return unknown_variant(text, {"user", "policy"});
    }
    if (name == "checking") return CapChecking{};
    return unknown_variant(name, {"supported", "needs_permission", "unsupported", "disabled", "checking"});
}

ReadResult<Cap> cap_from_text(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return std::unexpected(parsed.error().code + ": " + parsed.error().detail);
    return cap_from_json(*parsed);
}

ReadResult<std::optional<Cap>> cap_opt_from_text(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed) return std::unexpected(parsed.error().code + ": " + parsed.error().detail);
    if (parsed->is_null()) return std::optional<Cap>{};
    auto cap = cap_from_json(*parsed);
    if (!cap) return std::unexpected(cap.error());
    return std::optional<Cap>(std::move(*cap));
}

std::optional<CapKey> cap_key_by_name(std::string_view name) {
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i)
        if (k_cap_key_names[i] == name) return static_cast<CapKey>(i);
    return std::nullopt;
}

ReadResult<CapKey> cap_key_from_name(const json& v) {
    if (!v.is_string()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected a string");
    const auto name = v.get<std::string>();
    if (auto key = cap_key_by_name(name)) return *key;
    std::string text = "unknown variant `" + name + "`, expected one of";
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i) {
        text += i ? ", `" : " `";
        text += k_cap_key_names[i];
        text += '`';
    }
    return std::unexpected(std::move(text));
}

ReadResult<PlatformInfo> platform_info_from_json(const json& v) {
    if (!v.is_object()) return std::unexpected("invalid type, expected struct PlatformInfo");
    PlatformInfo info;
    for (auto [name, out] : {std::pair{"os", &info.os}, std::pair{"osVersion", &info.os_version},
                             std::pair{"arch", &info.arch}}) {
        const json* m = member(v, name);
        if (!m) return missing(name);
        if (!m->is_string()) return wrong_type(name, *m, "a string");
        *out = m->get<std::string>();
    }
    bool bad = false;
    info.session = opt_string(v, "session", bad);
    info.desktop = opt_string(v, "desktop", bad);
    info.gpu = opt_string(v, "gpu", bad);
    if (bad) return std::unexpected("invalid type for an optional platform member");
    return info;
}

std::optional<PeerCapsRecord> caps_record_from_json(const json& v) {
    if (!v.is_object()) return std::nullopt;
    // A record longer than any device may publish is not one.
    if (v.dump(-1, ' ', false, json::error_handler_t::replace).size() > k_caps_json_limit) return std::nullopt;
    const json* schema = member(v, "schema");
    if (!schema || !schema->is_number_unsigned()) return std::nullopt;
    PeerCapsRecord record;
    record.schema = static_cast<std::uint32_t>(schema->get<std::uint64_t>());
    if (const json* features = member(v, "features"); features && features->is_object()) {
        for (auto it = features->begin(); it != features->end(); ++it) {
            auto key = cap_key_by_name(it.key());
            auto cap = key ? cap_from_json(*it) : ReadResult<Cap>(std::unexpected(std::string()));
            if (key && cap) {
                record.features[*key] = std::move(*cap);
            } else {
                record.unknown[it.key()] = *it;
            }
        }
    }
    if (const json* version = member(v, "appVersion"); version && version->is_string())
        record.app_version = version->get<std::string>();
    if (const json* platform = member(v, "platform")) {
        if (auto info = platform_info_from_json(*platform)) record.platform = std::move(*info);
    }
    if (const json* at = member(v, "checkedAt")) {
        if (auto n = json_int64(*at)) record.checked_at = *n;
    }
    return record;
}

nlohmann::ordered_json peer_record_to_json(const PeerCapsRecord& record) {
    nlohmann::ordered_json j;
    j["schema"] = record.schema;
    j["appVersion"] = record.app_version;
    j["platform"] = record.platform ? platform_info_to_json(*record.platform) : nlohmann::ordered_json(nullptr);
    j["known"] = caps_map_to_json(record.features);
    nlohmann::ordered_json unknown = nlohmann::ordered_json::object();
    for (const auto& [name, raw] : record.unknown)
        if (auto value = parse_ordered_json(raw.dump())) unknown[name] = std::move(*value);
    j["unknown"] = std::move(unknown);
    j["checkedAt"] = record.checked_at;
    return j;
}

}  // namespace velorn::core::link::caps_registry
