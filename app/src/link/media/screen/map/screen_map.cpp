#include "app/src/link/media/screen/map/screen_map.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace velorn::app::link::media::screen::map {
namespace {

std::string_view mode_name(EntryMode mode) {
    switch (mode) {
        case EntryMode::Show: return "show";
        case EntryMode::Exclude: return "exclude";
        case EntryMode::Switchable: return "switchable";
    }
    return "exclude";
}

std::optional<EntryMode> mode_from(std::string_view text) {
    if (text == "show") return EntryMode::Show;
    if (text == "exclude") return EntryMode::Exclude;
    if (text == "switchable") return EntryMode::Switchable;
    return std::nullopt;
}

// JSON integers only: 1.5, 1e3 and -1 are refused.
std::optional<std::uint16_t> read_u16(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= 65'535) return static_cast<std::uint16_t>(n);
    }
    return std::nullopt;
}

bool read_optional_text(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<MapEntry> entry_from(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    MapEntry e;
    auto id = v.find("remoteMonitorId");
    auto mode = v.find("mode");
    if (id == v.end() || !id->is_string() || mode == v.end() || !mode->is_string()) return std::nullopt;
    e.remote_monitor_id = id->get<std::string>();
    auto m = mode_from(mode->get_ref<const std::string&>());
    if (!m) return std::nullopt;
    e.mode = *m;
    if (!read_optional_text(v, "localMonitorId", e.local_monitor_id)) return std::nullopt;
    if (auto it = v.find("name"); it != v.end()) {
        if (!it->is_string()) return std::nullopt;
        e.name = it->get<std::string>();
    }
    for (auto [key, out] : {std::pair{"w", &e.w}, std::pair{"h", &e.h}}) {
        if (auto it = v.find(key); it != v.end()) {
            auto n = read_u16(*it);
            if (!n) return std::nullopt;
            *out = *n;
        }
    }
    for (auto [key, out] : {std::pair{"primary", &e.primary}, std::pair{"missing", &e.missing}}) {
        if (auto it = v.find(key); it != v.end()) {
            if (!it->is_boolean()) return std::nullopt;
            *out = it->get<bool>();
        }
    }
    return e;
}

bool active_names_switchable(const ScreenMap& map) {
    return map.active && std::ranges::any_of(map.entries, [&](const MapEntry& e) {
               return e.remote_monitor_id == *map.active && e.mode == EntryMode::Switchable;
           });
}

}  // namespace

Result<ScreenMap> screen_map_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return fail("bad_map");
    auto entries = value.find("entries");
    if (entries == value.end() || !entries->is_array()) return fail("bad_map");
    ScreenMap map;
    if (!read_optional_text(value, "active", map.active)) return fail("bad_map");
    for (const auto& item : *entries) {
        auto e = entry_from(item);
        if (!e) return fail("bad_map");
        map.entries.push_back(std::move(*e));
    }
    return map;
}

nlohmann::ordered_json screen_map_to_json(const ScreenMap& map) {
    auto entries = nlohmann::ordered_json::array();
    for (const auto& e : map.entries) {
        nlohmann::ordered_json j;
        j["remoteMonitorId"] = e.remote_monitor_id;
        j["localMonitorId"] = e.local_monitor_id ? nlohmann::ordered_json(*e.local_monitor_id) : nullptr;
        j["mode"] = mode_name(e.mode);
        j["name"] = e.name;
        j["w"] = e.w;
        j["h"] = e.h;
        j["primary"] = e.primary;
        j["missing"] = e.missing;
        entries.push_back(std::move(j));
    }
    nlohmann::ordered_json out;
    out["entries"] = std::move(entries);
    out["active"] = map.active ? nlohmann::ordered_json(*map.active) : nullptr;
    return out;
}

nlohmann::ordered_json viewer_rows_json(const std::vector<ViewerRow>& rows) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        out.push_back({{"id", r.id}, {"name", r.name}, {"w", r.w}, {"h", r.h}, {"primary", r.primary},
                       {"missing", r.missing}});
    }
    return out;
}

Result<void> screen_map_validate(const ScreenMap& incoming, ScreenMap& stored) {
    if (incoming.entries.size() > k_max_map_entries) return fail("too_many");
    std::set<std::string_view> seen;
    for (const auto& e : incoming.entries) {
        if (e.remote_monitor_id.size() > k_max_monitor_id_bytes ||
            (e.local_monitor_id && e.local_monitor_id->size() > k_max_monitor_id_bytes)) {
            return fail("bad_id");
        }
        if (!seen.insert(e.remote_monitor_id).second) return fail("duplicate");
    }
    ScreenMap merged = stored;
    for (const auto& e : incoming.entries) {
        auto it = std::ranges::find(merged.entries, e.remote_monitor_id, &MapEntry::remote_monitor_id);
        if (it != merged.entries.end()) {
            it->mode = e.mode;
            it->local_monitor_id = e.local_monitor_id;
            continue;
        }
        if (merged.entries.size() >= k_max_map_entries) return fail("too_many");
        MapEntry added;
        added.remote_monitor_id = e.remote_monitor_id;
        added.local_monitor_id = e.local_monitor_id;
        added.mode = e.mode;
        added.missing = true;
        merged.entries.push_back(std::move(added));
    }
    merged.active = incoming.active;
    if (!active_names_switchable(merged)) merged.active.reset();
    stored = std::move(merged);
    return {};
}

bool screen_map_merge_monitors(ScreenMap& map, const std::vector<PeerMonitor>& monitors) {
    const ScreenMap before = map;
    const bool was_empty = map.entries.empty();
    std::size_t primary = 0;
    if (auto it = std::ranges::find_if(monitors, &PeerMonitor::primary); it != monitors.end()) {
        primary = static_cast<std::size_t>(it - monitors.begin());
    }
    for (auto& e : map.entries) {
        e.missing = std::ranges::find(monitors, e.remote_monitor_id, &PeerMonitor::id) == monitors.end();
    }
    for (std::size_t k = 0; k < monitors.size() && k < k_max_map_entries; ++k) {
        const auto& m = monitors[k];
        auto it = std::ranges::find(map.entries, m.id, &MapEntry::remote_monitor_id);
        if (it != map.entries.end()) {
            it->name = m.name;
            it->w = m.w;
            it->h = m.h;
            it->primary = m.primary;
            it->missing = false;
            continue;
        }
        if (map.entries.size() >= k_max_map_entries) {
            std::erase_if(map.entries, [](const MapEntry& e) { return e.missing; });
            if (map.entries.size() >= k_max_map_entries) continue;
        }
        MapEntry added;
        added.remote_monitor_id = m.id;
        added.name = m.name;
        added.w = m.w;
        added.h = m.h;
        added.primary = m.primary;
        added.mode = was_empty && k == primary ? EntryMode::Show : EntryMode::Exclude;
        map.entries.push_back(std::move(added));
    }
    if (!active_names_switchable(map)) map.active.reset();
    return map != before;
}

std::vector<std::string> screen_map_requested_monitors(const ScreenMap& map) {
    std::vector<std::string> ids;
    for (const auto& e : map.entries) {
        if (e.mode == EntryMode::Show && !e.missing) ids.push_back(e.remote_monitor_id);
    }
    const MapEntry* chosen = nullptr;
    for (const auto& e : map.entries) {
        if (e.mode != EntryMode::Switchable || e.missing) continue;
        if (!chosen) chosen = &e;
        if (map.active && e.remote_monitor_id == *map.active) {
            chosen = &e;
            break;
        }
    }
    if (chosen && std::ranges::find(ids, chosen->remote_monitor_id) == ids.end()) {
        ids.push_back(chosen->remote_monitor_id);
    }
    return ids;
}

std::vector<ViewerRow> screen_map_row_for_view(const ScreenMap& map) {
    std::vector<ViewerRow> rows;
    rows.reserve(map.entries.size());
    for (const auto& e : map.entries) rows.push_back({e.remote_monitor_id, e.name, e.w, e.h, e.primary, e.missing});
    return rows;
}

}  // namespace velorn::app::link::media::screen::map
