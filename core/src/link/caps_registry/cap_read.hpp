#pragma once
// Reading capability states, fixes, reasons and records from JSON. A member given twice is refused:
// the text readers parse strictly, and the value readers work on values that were parsed so.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"

namespace velorn::core::link::caps_registry {

// Errors are the reader's text ("missing field `url`", "unknown variant ...", ...).
template <class T>
using ReadResult = std::expected<T, std::string>;

// Texts read (codes, params, details, a fix's value, names in errors) keep at most this many bytes,
// cut on a character boundary.
inline constexpr std::size_t k_cap_text_bytes = 256;

ReadResult<StringMap> string_map_from_json(const nlohmann::json& v);
ReadResult<Reason> reason_from_json(const nlohmann::json& v);
// `kind` a name of the eight or their index 0..7.
ReadResult<Fix> fix_from_json(const nlohmann::json& v);
ReadResult<Cap> cap_from_json(const nlohmann::json& v);
// Text forms: a repeated member anywhere fails; only blanks may follow the value.
ReadResult<Cap> cap_from_text(std::string_view text);
// Null gives none.
ReadResult<std::optional<Cap>> cap_opt_from_text(std::string_view text);

// A capability key by its exact name; the error lists the 23 names.
ReadResult<CapKey> cap_key_from_name(const nlohmann::json& v);
std::optional<CapKey> cap_key_by_name(std::string_view name);

// A device's record as read back from the service or a peer.
struct PeerCapsRecord {
    std::uint32_t schema = 0;
    std::string app_version;
    std::optional<PlatformInfo> platform;
    CapsMap features;
    std::map<std::string, nlohmann::json> unknown;  // other entries of `features`, raw, by name
    std::int64_t checked_at = 0;
    bool operator==(const PeerCapsRecord&) const = default;
};

ReadResult<PlatformInfo> platform_info_from_json(const nlohmann::json& v);
// None when the value is no object, is longer in compact form than a device may publish (8,192
// bytes), or has no non-negative integer `schema`.
std::optional<PeerCapsRecord> caps_record_from_json(const nlohmann::json& v);

// The record as the device list shows it: schema, appVersion, platform (or null), known, unknown,
// checkedAt.
nlohmann::ordered_json peer_record_to_json(const PeerCapsRecord& record);

}  // namespace velorn::core::link::caps_registry
