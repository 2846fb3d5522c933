#pragma once
// The link audit log: one JSON line per event in `link_audit.jsonl` of the link data folder. Once the
// file grows past 1 MiB the older half of its lines is dropped before the next line is appended.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::link::audit {

inline constexpr std::string_view k_audit_file = "link_audit.jsonl";
inline constexpr std::uint64_t k_audit_limit = 1'048'576;
// A log larger than this (made so from outside) is trimmed from its tail, never read whole.
inline constexpr std::uint64_t k_audit_read_bound = 16 * k_audit_limit;

enum class ConsentScope : std::uint8_t { Input, Screen, Audio, Files, Mic, Drive, Shell, Tunnel };

struct AuditRecord {
    std::uint64_t at = 0;  // Unix milliseconds
    std::string event;
    std::optional<std::int64_t> device_id;
    std::string name;  // at most 80 characters
    std::optional<ConsentScope> scope;
    std::uint8_t purpose = 0;  // channel kind; 0: none
    std::string via;
    std::string result;
    std::uint8_t path = 255;  // link path; 255: none
    std::string reason;       // normalised by the writer
    std::uint64_t count = 0;  // refusals reported together; 0: none (one event)
};

// Kept when 1 to 40 characters of a-z, 0-9 and "_"; else "other".
std::string normalise_reason(std::string_view reason);
std::string_view scope_name(ConsentScope scope);
std::string_view chan_kind_name(std::uint8_t kind);
std::string_view link_path_name(std::uint8_t path);

// {"at":..,"event":..,...} without the line feed, keys in record order, absent fields left out.
std::string write_audit_record(const AuditRecord& record);

// Trims an over-limit file to its newer half of lines, then appends the record.
Result<> audit_write(const std::filesystem::path& folder, const AuditRecord& record);

// The records of the log, oldest first, for the views that show it. A line that is not a JSON object
// is skipped and counted; it never hides the lines after it.
struct AuditLines {
    std::vector<nlohmann::json> records;
    std::size_t skipped = 0;
};
Result<AuditLines> read_audit_log(const std::filesystem::path& folder);

// To the link data folder when it is known, else to the log only; failures are logged, never returned.
void audit_link_event(AuditRecord record);

}  // namespace velorn::core::link::audit
