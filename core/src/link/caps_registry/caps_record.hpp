#pragma once
// A device's capability record: what it runs on (PlatformInfo) and the state of every link feature,
// with the outputs the front end reads: the record as compact JSON, and the event "link:caps" that
// says a record changed.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::core::link::caps_registry {

inline constexpr std::uint32_t k_caps_schema = 1;
inline constexpr const char* k_app_version = "0.3.9";

// The platform object: absent optional members are written as null, never left out.
struct PlatformInfo {
    std::string os;          // "linux"
    std::string os_version;  // the running kernel's major.minor.patch; empty when unknown
    std::string arch;        // "x86_64", "aarch64"
    std::optional<std::string> session;
    std::optional<std::string> desktop;
    std::optional<std::string> gpu;  // "nvidia", "amd", "qualcomm", "intel", "apple"
    bool operator==(const PlatformInfo&) const = default;
};

struct CapsRecord {
    std::uint32_t schema = k_caps_schema;
    std::string app_version;
    PlatformInfo platform;
    CapsMap features;
    std::int64_t checked_at = 0;  // Unix milliseconds
    bool operator==(const CapsRecord&) const = default;
};

// {"os", "osVersion", "arch", "session", "desktop", "gpu"}.
nlohmann::ordered_json platform_info_to_json(const PlatformInfo& info);
nlohmann::ordered_json caps_record_to_json(const CapsRecord& record);

// The record as one compact JSON object: schema, appVersion, platform, features, checkedAt. Fails
// ("serialize") when a text is not UTF-8.
Result<std::string> write_app_info(const CapsRecord& record);

// Tells the front end that a device's record changed: "link:caps" {"deviceId": id or null (this
// device)}. Never fails.
void emit_link_caps(const ctx::Emitter& emit, std::optional<std::int64_t> device_id);

}  // namespace velorn::core::link::caps_registry
