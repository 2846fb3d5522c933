#include "app/src/link/media/screen/map/map_store.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <vector>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::link::media::screen::map {
namespace {

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

// nlohmann keeps the later value of a repeated key; this notes a repeat below the top level, where
// the file counts as broken.
struct RepeatWatch {
    std::vector<std::vector<std::string>> keys;
    bool repeated = false;
    bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        if (event == E::object_end && !keys.empty()) keys.pop_back();
        if (event == E::key && keys.size() > 1) {
            auto& seen = keys.back();
            const auto& k = parsed.get_ref<const std::string&>();
            if (std::ranges::find(seen, k) != seen.end()) repeated = true;
            seen.push_back(k);
        }
        return true;
    }
};

std::string device_key(std::int64_t device_id) { return std::to_string(device_id); }

std::map<std::string, ScreenMap> read_locked(const std::filesystem::path& folder) {
    auto text = core::fs::read_state_file(folder / k_screen_map_file);
    if (!text || !json_depth_within(*text)) return {};
    RepeatWatch watch;
    auto root = nlohmann::json::parse(*text, std::ref(watch), false);
    if (root.is_discarded() || watch.repeated || !root.is_object()) return {};
    std::map<std::string, ScreenMap> maps;
    for (const auto& [key, value] : root.items()) {
        auto map = screen_map_from_json(value);
        if (!map) return {};
        maps.emplace(key, std::move(*map));
    }
    return maps;
}

Result<void> write_locked(const std::filesystem::path& folder, const std::map<std::string, ScreenMap>& maps) {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [key, map] : maps) {
        if (!map.entries.empty()) root[key] = screen_map_to_json(map);
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto written = core::fs::write_state_file(folder / k_screen_map_file, root.dump(2));
    if (!written) {
        const auto& e = written.error();
        return fail("io:" + e.text());
    }
    return {};
}

}  // namespace

std::map<std::string, ScreenMap> screen_map_read_file(const std::filesystem::path& folder) {
    std::lock_guard lock(store_mutex());
    return read_locked(folder);
}

ScreenMap screen_map_load(const std::filesystem::path& folder, std::int64_t device_id) {
    auto maps = screen_map_read_file(folder);
    auto it = maps.find(device_key(device_id));
    return it == maps.end() ? ScreenMap{} : std::move(it->second);
}

Result<void> screen_map_store(const std::filesystem::path& folder, std::int64_t device_id, const ScreenMap& map) {
    std::lock_guard lock(store_mutex());
    auto maps = read_locked(folder);
    maps[device_key(device_id)] = map;
    return write_locked(folder, maps);
}

Result<ScreenMap> screen_map_update(const std::filesystem::path& folder, std::int64_t device_id,
                                    const MapChange& change) {
    std::lock_guard lock(store_mutex());
    auto maps = read_locked(folder);
    auto& map = maps[device_key(device_id)];
    const bool changed = VL_TRY(change(map));
    if (changed) VL_TRY(write_locked(folder, maps));
    return map;
}

}  // namespace velorn::app::link::media::screen::map
