#include "app/src/link/indicator/rows.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velorn::app::link::indicator {
namespace {

constexpr std::uint8_t k_scope_input = 0;

void rows_add_scope(IndicatorRow& row, std::uint8_t scope) {
    auto at = std::lower_bound(row.scopes.begin(), row.scopes.end(), scope);
    if (at == row.scopes.end() || *at != scope) row.scopes.insert(at, scope);
}

}  // namespace

std::vector<IndicatorRow> indicator_rows(const std::vector<core::link::consent::ConsentEntry>& consents,
                                         const std::optional<KvmController>& controller) {
    std::vector<IndicatorRow> rows;
    auto find = [&](std::int64_t device_id) {
        return std::find_if(rows.begin(), rows.end(), [&](const IndicatorRow& r) { return r.device_id == device_id; });
    };
    for (const auto& c : consents) {
        const auto scope = static_cast<std::uint8_t>(c.scope);
        const auto since = static_cast<std::int64_t>(c.since);
        auto row = find(c.peer.device_id);
        if (row == rows.end()) {
            rows.push_back(IndicatorRow{c.peer.device_id, c.peer.name, {scope}, since});
            continue;
        }
        rows_add_scope(*row, scope);
        row->since = std::min(row->since, since);
    }
    if (controller) {
        auto row = find(controller->device_id);
        if (row == rows.end()) {
            rows.push_back(IndicatorRow{controller->device_id, controller->name, {k_scope_input}, controller->since});
        } else {
            rows_add_scope(*row, k_scope_input);
            row->since = std::min(row->since, controller->since);
            if (row->name.empty()) row->name = controller->name;
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const IndicatorRow& a, const IndicatorRow& b) { return a.since < b.since; });
    return rows;
}

nlohmann::ordered_json indicator_state_json(const std::vector<IndicatorRow>& rows, const std::string& watcher) {
    using J = nlohmann::ordered_json;
    J list = J::array();
    for (const auto& r : rows) {
        J scopes = J::array();
        for (auto s : r.scopes)
            scopes.push_back(std::string(core::link::audit::scope_name(static_cast<core::link::audit::ConsentScope>(s))));
        list.push_back(J{{"deviceId", r.device_id}, {"name", r.name}, {"scopes", std::move(scopes)}, {"since", r.since}});
    }
    return J{{"active", !rows.empty()},
             {"rows", std::move(list)},
             {"emergency", watcher.empty() ? std::string("off") : watcher},
             {"onTop", "native"}};
}

}  // namespace velorn::app::link::indicator
