#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::core::link::caps_registry {
namespace {

using nlohmann::ordered_json;

ordered_json string_map(const StringMap& m) {
    ordered_json j = ordered_json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
}

struct FixShape {
    const char* kind;
    const char* member;  // none for the kinds without a string
};

constexpr FixShape k_fix_shapes[] = {
    {"request_permission", "permission"}, {"open_settings", "target"}, {"restart_portal", nullptr},
    {"install_package", "name"},          {"update_os", "min"},        {"update_app", nullptr},
    {"install_component", "id"},          {"docs", "url"},
};

}  // namespace

ordered_json reason_to_json_value(const Reason& reason) {
    ordered_json j;
    j["code"] = reason.code;
    j["params"] = string_map(reason.params);
    return j;
}

ordered_json fix_to_json_value(const Fix& fix) {
    const FixShape& shape = k_fix_shapes[static_cast<std::size_t>(fix.kind)];
    ordered_json j;
    j["kind"] = shape.kind;
    if (shape.member) j[shape.member] = fix.value;
    return j;
}

ordered_json cap_to_json_value(const Cap& cap) {
    ordered_json j;
    std::visit(
        [&j](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, CapSupported>) {
                j["state"] = "supported";
                j["detail"] = string_map(c.detail);
            } else if constexpr (std::is_same_v<T, CapNeedsPermission>) {
                j["state"] = "needs_permission";
                j["reason"] = reason_to_json_value(c.reason);
                j["fix"] = fix_to_json_value(c.fix);
            } else if constexpr (std::is_same_v<T, CapUnsupported>) {
                j["state"] = "unsupported";
                j["reason"] = reason_to_json_value(c.reason);
                j["fix"] = c.fix ? fix_to_json_value(*c.fix) : ordered_json(nullptr);
            } else if constexpr (std::is_same_v<T, CapDisabled>) {
                j["state"] = "disabled";
                j["by"] = c.by == CapDisabled::By::User ? "user" : "policy";
            } else {
                j["state"] = "checking";
            }
        },
        cap);
    return j;
}

ordered_json caps_map_to_json(const CapsMap& map) {
    ordered_json j = ordered_json::object();
    for (const auto& [key, cap] : map) j[std::string(cap_key_name(key))] = cap_to_json_value(cap);
    return j;
}

void cap_to_json_core(const Cap& cap, std::vector<std::uint8_t>& out) {
    const auto text = cap_to_json_value(cap).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out.insert(out.end(), text.begin(), text.end());
}

Cap probe_failed_cap() { return CapUnsupported{Reason{"probe_failed", {}}, std::nullopt}; }

}  // namespace velorn::core::link::caps_registry
