#include "core/src/link/caps_registry/caps_record.hpp"

namespace velorn::core::link::caps_registry {
namespace {

using nlohmann::ordered_json;

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

ordered_json platform_info_to_json(const PlatformInfo& info) {
    ordered_json j;
    j["os"] = info.os;
    j["osVersion"] = info.os_version;
    j["arch"] = info.arch;
    j["session"] = opt(info.session);
    j["desktop"] = opt(info.desktop);
    j["gpu"] = opt(info.gpu);
    return j;
}

ordered_json caps_record_to_json(const CapsRecord& record) {
    ordered_json j;
    j["schema"] = record.schema;
    j["appVersion"] = record.app_version;
    j["platform"] = platform_info_to_json(record.platform);
    j["features"] = caps_map_to_json(record.features);
    j["checkedAt"] = record.checked_at;
    return j;
}

Result<std::string> write_app_info(const CapsRecord& record) {
    try {
        return caps_record_to_json(record).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail("serialize", e.what());
    }
}

void emit_link_caps(const ctx::Emitter& emit, std::optional<std::int64_t> device_id) {
    if (!emit) return;
    nlohmann::ordered_json payload;
    payload["deviceId"] = device_id ? nlohmann::ordered_json(*device_id) : nlohmann::ordered_json(nullptr);
    emit("link:caps", payload);
}

}  // namespace velorn::core::link::caps_registry
