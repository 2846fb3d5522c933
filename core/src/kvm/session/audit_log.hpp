#pragma once
// The KVM audit log "kvm_audit.jsonl": one JSON object per line (at, event, role, deviceId, name,
// reason, secs, mode). Past 1 MiB the file is first shortened to its newer half of lines, cut on bytes
// at a line break, so a damaged line never stops the shortening. Reading skips damaged lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::kvm::session {

inline constexpr std::string_view k_audit_file = "kvm_audit.jsonl";
inline constexpr std::uintmax_t k_audit_max_bytes = 1'048'576;
// What is read of the log at most: a longer one (grown so by another process) is read from its last
// whole line within that many bytes of its end.
inline constexpr std::uint64_t k_audit_read_max = 2 * k_audit_max_bytes;

struct AuditRow {
    std::int64_t at = 0;  // Unix milliseconds
    std::string event;
    std::string role;
    std::int64_t device_id = 0;
    std::string name;
    std::string reason;
    std::uint64_t secs = 0;
    std::string mode;
    bool operator==(const AuditRow&) const = default;
};

// A row stamped with `now` (0 before 1970), mode "relay": a caller that knows the road sets it.
AuditRow kvm_audit_row(std::string event, std::string role, std::int64_t device_id, std::string name,
                       std::string reason, std::uint64_t secs,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string kvm_audit_line(const AuditRow& row);  // without the line break

// The log's text from `fd`, read to its end and kept to its tail as above.
Result<std::string> kvm_audit_tail(int fd);

// Appends one line under the process's audit lock.
Result<> kvm_audit_append(const std::filesystem::path& dir, const AuditRow& row);

// The readable rows of a log's text, in file order.
std::vector<AuditRow> kvm_audit_rows_read(std::string_view text);
// The newest rows first, at most `limit` (100 without one, never more than 1000).
std::vector<AuditRow> kvm_audit_latest(const std::filesystem::path& dir, std::optional<std::size_t> limit);

}  // namespace velorn::core::kvm::session
