#include "core/src/sync/devices.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/sync/record_reader.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};

}  // namespace

std::optional<DeviceSets> parse_device_list(const nlohmann::ordered_json& answer) {
    if (!answer.is_array()) return std::nullopt;
    DeviceSets out;
    for (const auto& element : answer) {
        if (!element.is_object()) continue;
        auto id_it = element.find("id");
        if (id_it == element.end()) continue;
        auto id = rec::as_i64(*id_it);
        if (!id) continue;
        if (auto slug = element.find("slug"); slug != element.end() && slug->is_string()) {
            out.names[*id] = slug->get<std::string>();
        }
        auto status = element.find("status");
        const bool inactive = status != element.end() && status->is_string() && status->get<std::string>() != "active";
        if (!inactive) out.active.insert(*id);
    }
    return out;
}

std::pair<std::vector<MirrorCfg>, std::vector<std::int64_t>> split_vanished_mirrors(
    const std::vector<MirrorCfg>& mirrors, const std::set<std::int64_t>& active) {
    std::vector<MirrorCfg> kept;
    std::set<std::int64_t> gone;
    for (const MirrorCfg& m : mirrors) {
        if (active.contains(m.source_device_id)) {
            kept.push_back(m);
        } else {
            gone.insert(m.source_device_id);
        }
    }
    return {std::move(kept), std::vector<std::int64_t>(gone.begin(), gone.end())};
}

std::vector<std::int64_t> drop_vanished_mirrors(const SyncState& state, SyncRecord& record, std::int64_t own_device_id,
                                                const std::set<std::int64_t>& active) {
    if (!active.contains(own_device_id)) return {};
    auto [kept, gone] = split_vanished_mirrors(record.config.mirrors, active);
    if (gone.empty()) return {};
    k_log.info("sync: kaldırılan cihaz(lar) [{}] aynalanmayı bıraktı; yerel ayna klasörleri korunuyor",
               fmt::join(gone, ", "));
    record.config.mirrors = std::move(kept);
    for (auto id : gone) record.device_roots.erase(id);
    std::erase_if(record.conflicts, [&](const ConflictRec& c) {
        return std::find(gone.begin(), gone.end(), c.device_id) != gone.end();
    });
    (void)state.save_config_locked(record);
    return gone;
}

}  // namespace velorn::core::sync
