#pragma once
// `link_screen_map.json` in the link data folder: every device's monitor map under its id written as
// decimal text. Read whole on every call (no cache), written whole through the atomic writer. All
// changes go through one process-wide lock held around the read, the change and the write, so two
// changes at once (a command and a view's monitor report) never lose each other's maps.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/src/link/media/screen/map/screen_map.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::link::media::screen::map {

inline constexpr std::string_view k_screen_map_file = "link_screen_map.json";

// Device-id text to map. A missing, unreadable or malformed file, a value that is not a map, or a
// repeated key inside a map gives the empty result; of a device key given twice the later value counts.
std::map<std::string, ScreenMap> screen_map_read_file(const std::filesystem::path& folder);

// The device's map; the empty map when it has none.
ScreenMap screen_map_load(const std::filesystem::path& folder, std::int64_t device_id);

// Puts the map under the device (a device with an empty map leaves the file). Error "io:<text>" when
// the write fails.
Result<void> screen_map_store(const std::filesystem::path& folder, std::int64_t device_id, const ScreenMap& map);

// Loads the device's map, lets `change` edit it and stores the result, under the store's lock. A
// failing change stores nothing and returns its error; `changed` false from the change skips the write.
// Returns the map as stored.
using MapChange = std::function<Result<bool>(ScreenMap&)>;
Result<ScreenMap> screen_map_update(const std::filesystem::path& folder, std::int64_t device_id,
                                    const MapChange& change);

}  // namespace velorn::app::link::media::screen::map
