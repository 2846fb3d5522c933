#include "core/src/link/audit/audit_page.hpp"

#include <algorithm>

namespace velorn::core::link::audit {
namespace {

// A record of another writer's making may hold any value under a key; only an exact match counts.
bool audit_matches(const nlohmann::json& record, const AuditQuery& query) {
    if (query.device_id) {
        const auto it = record.find("deviceId");
        if (it == record.end() || !it->is_number_integer() || it->get<std::int64_t>() != *query.device_id) return false;
    }
    if (query.event) {
        const auto it = record.find("event");
        if (it == record.end() || !it->is_string() || it->get<std::string>() != *query.event) return false;
    }
    return true;
}

}  // namespace

AuditPage audit_page(const AuditLines& lines, const AuditQuery& query) {
    AuditPage page;
    page.unreadable = lines.skipped;
    const std::size_t limit = std::min(query.limit, k_audit_page_max);
    for (auto it = lines.records.rbegin(); it != lines.records.rend(); ++it) {
        if (!audit_matches(*it, query)) continue;
        if (page.matched >= query.skip && page.records.size() < limit) page.records.push_back(*it);
        ++page.matched;
    }
    return page;
}

nlohmann::ordered_json audit_page_json(const AuditPage& page) {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& r : page.records) records.push_back(nlohmann::ordered_json::parse(r.dump()));
    return {{"records", std::move(records)}, {"matched", page.matched}, {"unreadable", page.unreadable}};
}

}  // namespace velorn::core::link::audit
