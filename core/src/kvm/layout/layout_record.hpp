#pragma once
// This device's KVM screen layout as kept in `kvm_layout.json`, and the decisions around it that need
// no service: reading and writing the record, the size limit, the reply value, what the service's
// answer says, and the plan of a load. The layout itself is opaque here but for its `devices`.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::core::kvm::layout {

inline constexpr std::size_t k_layout_max_bytes = 16'384;
// A layout answer of the service read at most, before any of it is parsed: a layout within the bound
// above with its record's members, escaped or spaced out, with room.
inline constexpr std::size_t k_layout_answer_max_bytes = 16 * k_layout_max_bytes;
// The record file read at most: a record of a layout within the bound above, pretty-printed, with room
// (a layout nested so deep that its indentation would pass this is written compact).
inline constexpr std::size_t k_layout_file_max_bytes = std::size_t{4} << 20;
inline constexpr const char* k_layout_file = "kvm_layout.json";

struct LayoutRecord {
    std::int64_t device_id = 0;
    std::int64_t version = 0;
    nlohmann::ordered_json layout;  // null when missing; members in the order they came
    bool published = false;
    bool seeded = false;
    std::int64_t updated_at = 0;  // Unix ms, 0 before 1970
    // An unpublished edit: the server version it was based on (absent in older files: version - 1).
    std::optional<std::int64_t> base_version;
};

// None when the file is missing, unreadable (bad JSON, a key twice, a wrong type, an integer field
// holding a fraction or a number outside 64 bits) or another device's.
std::optional<LayoutRecord> kvm_layout_store_read(const std::filesystem::path& folder, std::int64_t device_id);
// Pretty-printed, keys in file order, written atomically; a failure is logged and returned.
Result<> kvm_layout_store_write(const std::filesystem::path& folder, const LayoutRecord& record);
nlohmann::ordered_json kvm_layout_record_json(const LayoutRecord& record);

// "layout_too_large" past 16,384 bytes of compact JSON.
Result<> kvm_layout_check_size(const nlohmann::ordered_json& layout);
// {"version", "layout"}.
nlohmann::ordered_json kvm_layout_reply(const LayoutRecord& record);
// An object whose `devices` is an object with at least one member.
bool kvm_layout_has_devices(const nlohmann::ordered_json& layout);
// Structural equality; an integer never equals a fraction.
bool kvm_layout_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
// The version after `version`, held at the largest one: a service's version never wraps.
std::int64_t kvm_layout_next(std::int64_t version);
// The version an unpublished edit was based on (older files: the one below its own).
std::int64_t kvm_layout_edit_base(const LayoutRecord& record);
// A JSON integer within 64 bits, else none.
std::optional<std::int64_t> kvm_layout_int(const nlohmann::json& value, const char* member);

struct ServerLayout {
    enum class State : std::uint8_t { Found, Absent, Failed } state = State::Failed;
    nlohmann::ordered_json layout;
    std::int64_t version = 0;
};
// From the GET of this device's layout: "not_found" and "server_unavailable" are Absent.
ServerLayout kvm_layout_server_state(const Result<nlohmann::json>& got);

enum class LayoutPlan : std::uint8_t { AdoptServer, KeepLocal, UploadLocal, SeedFromAccount, Conflict };
// The load's plan. An unpublished edit of this device is never replaced by a server layout newer than
// the one it was based on, nor uploaded over it: that is a Conflict, which keeps the edit and is
// reported to the user as "version_conflict".
LayoutPlan kvm_layout_plan(const std::optional<LayoutRecord>& local, const ServerLayout& server);

}  // namespace velorn::core::kvm::layout
