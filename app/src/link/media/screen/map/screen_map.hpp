#pragma once
// A linked device's monitor map: for each of the peer's monitors whether the viewer shows it, leaves
// it out, or offers it as one of a switchable group, and the local monitor it belongs on. The records,
// their JSON form and the rules that derive from them what to request and what the viewer lists.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::link::media::screen::map {

inline constexpr std::size_t k_max_map_entries = 16;
inline constexpr std::size_t k_max_monitor_id_bytes = 128;
// A peer's monitor name is kept to this many bytes, cut on a character.
inline constexpr std::size_t k_max_monitor_name_bytes = 256;

enum class EntryMode { Show, Exclude, Switchable };

struct MapEntry {
    std::string remote_monitor_id;
    std::optional<std::string> local_monitor_id;
    EntryMode mode = EntryMode::Exclude;
    std::string name;
    std::uint16_t w = 0, h = 0;
    bool primary = false;
    bool missing = false;
    bool operator==(const MapEntry&) const = default;
};

struct ScreenMap {
    std::vector<MapEntry> entries;
    std::optional<std::string> active;
    bool operator==(const ScreenMap&) const = default;
};

// One monitor as the peer lists it on the screen channel.
struct PeerMonitor {
    std::string id;
    std::string name;
    std::uint16_t w = 0, h = 0;
    bool primary = false;
    bool operator==(const PeerMonitor&) const = default;
};

// One row of the viewer's monitor list, taken from an entry.
struct ViewerRow {
    std::string id;
    std::string name;
    std::uint16_t w = 0, h = 0;
    bool primary = false;
    bool missing = false;
};

// Reads a map strictly: keys not listed are skipped, a missing or mistyped field, an unknown mode or a
// size outside 0..65,535 (or written with a fraction or exponent) fails with "bad_map".
Result<ScreenMap> screen_map_from_json(const nlohmann::json& value);
// {"entries": [{"remoteMonitorId", "localMonitorId", "mode", "name", "w", "h", "primary", "missing"}],
// "active"}; absent ids are null.
nlohmann::ordered_json screen_map_to_json(const ScreenMap& map);
nlohmann::ordered_json viewer_rows_json(const std::vector<ViewerRow>& rows);

// Checks a map the user sets and merges it into `stored`: its mode and local monitor for known ids,
// new ids appended as missing. Errors "too_many", "bad_id", "duplicate"; `stored` is then unchanged.
Result<void> screen_map_validate(const ScreenMap& incoming, ScreenMap& stored);

// Brings the map in step with the peer's monitor list; true when anything changed.
bool screen_map_merge_monitors(ScreenMap& map, const std::vector<PeerMonitor>& monitors);

// The remote ids the map selects for viewing: shown entries, then one switchable entry.
std::vector<std::string> screen_map_requested_monitors(const ScreenMap& map);

std::vector<ViewerRow> screen_map_row_for_view(const ScreenMap& map);

}  // namespace velorn::app::link::media::screen::map
