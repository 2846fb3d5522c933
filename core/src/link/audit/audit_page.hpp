#pragma once
// One page of the link audit log as the main window shows it: newest first, narrowed to one device
// and one kind of event when asked.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link/audit/audit_log.hpp"

namespace velorn::core::link::audit {

inline constexpr std::size_t k_audit_page_default = 50;
inline constexpr std::size_t k_audit_page_max = 500;

struct AuditQuery {
    std::optional<std::int64_t> device_id;  // only records of this peer
    std::optional<std::string> event;       // only records of this event ("consent", "stop", ...)
    std::size_t skip = 0;                   // matching records passed over, newest first
    std::size_t limit = k_audit_page_default;  // at most k_audit_page_max
};

struct AuditPage {
    std::vector<nlohmann::json> records;  // newest first
    std::size_t matched = 0;              // every record the query matches, on all pages
    std::size_t unreadable = 0;           // lines of the log that are not records
};

AuditPage audit_page(const AuditLines& lines, const AuditQuery& query);

// {"records": [...], "matched": n, "unreadable": n}
nlohmann::ordered_json audit_page_json(const AuditPage& page);

}  // namespace velorn::core::link::audit
