#include "app/src/link/media/scenes/config.hpp"

#include <algorithm>
#include <set>

#include "app/src/lib/state_files.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/kvm/hotkeys/hotkeys.hpp"

namespace velorn::app::link::media::scenes {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::scenes"};
namespace hk = core::kvm::hotkeys;

// The file's bytes; none when it is missing, not a regular file, cannot be read or is longer than a
// state file is.
std::optional<std::string> scenes_read_text(const std::filesystem::path& path) {
    auto text = core::fs::read_state_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Scene home_scene() { return Scene{1, "", std::string(k_home_hotkey), false, {}}; }

bool id_bytes_ok(const std::string& id) { return !id.empty() && id.size() <= k_max_id_bytes; }

// Keys parsed the same are the same hotkey.
struct HotkeyLess {
    bool operator()(const hk::ParsedHotkey& a, const hk::ParsedHotkey& b) const {
        return std::pair(a.usage, a.mods) < std::pair(b.usage, b.mods);
    }
};
using HotkeySet = std::set<hk::ParsedHotkey, HotkeyLess>;

}  // namespace

ScenesConfig scenes_config_default() {
    ScenesConfig c;
    c.scenes.push_back(home_scene());
    return c;
}

std::expected<void, std::string> scenes_validate(ScenesConfig& config) {
    auto& list = config.scenes;
    auto home_it = std::ranges::find_if(list, [](const Scene& s) { return s.id == 1; });
    Scene home = home_scene();
    if (home_it != list.end()) {
        home = std::move(*home_it);
        list.erase(home_it);
        home.screens.clear();
        home.mic = false;
    }
    list.insert(list.begin(), std::move(home));
    if (list.size() > k_max_scenes) return std::unexpected("too_many");

    std::uint32_t next = 1;
    for (const auto& s : list) next = std::max(next, s.id);
    HotkeySet hotkeys;
    std::set<std::uint32_t> ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto& s = list[i];
        s.name = cut_chars(std::string(trim_unicode_space(s.name)), k_max_name_chars);
        s.hotkey = std::string(trim_unicode_space(s.hotkey));
        if (s.hotkey.empty()) return std::unexpected("bad_hotkey");
        if (auto reserved = hk::hotkey_is_reserved(s.hotkey); !reserved) return std::unexpected(reserved.error());
        const auto parsed = hk::hotkey_parse(s.hotkey);
        if (!parsed) return std::unexpected("bad_hotkey");
        if (!hotkeys.insert(*parsed).second) return std::unexpected("duplicate_hotkey");
        if (s.screens.size() > k_max_screens) return std::unexpected("too_many");
        std::set<std::string> locals;
        for (const auto& a : s.screens) {
            if (!id_bytes_ok(a.local_monitor_id) || !id_bytes_ok(a.remote_monitor_id)) return std::unexpected("bad_id");
            if (a.device_id < 1) return std::unexpected("bad_device");
            if (!locals.insert(a.local_monitor_id).second) return std::unexpected("duplicate_local");
        }
        if (i == 0) {
            s.id = 1;
        } else if (s.id < 2 || ids.contains(s.id)) {
            s.id = ++next;
        }
        ids.insert(s.id);
    }
    if (!ids.contains(config.last)) config.last = 1;
    return {};
}

std::expected<void, std::string> scenes_config_write(const std::filesystem::path& dir, const ScenesConfig& config) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto written = lib::write_file_atomic(dir / k_scenes_file, scenes_config_text(config));
    if (!written) return std::unexpected("io:" + written.error().text());
    return {};
}

std::optional<ScenesConfig> migrate_view_slots(const std::filesystem::path& dir,
                                               const std::optional<std::string>& default_monitor) {
    const auto text = scenes_read_text(dir / k_slots_file);
    if (!text) return std::nullopt;
    auto old = old_slots_parse(*text);
    if (!old) return std::nullopt;

    auto config = scenes_config_default();
    config.audio = old->audio;
    config.mic = old->mic;
    HotkeySet taken;
    for (const auto& s : config.scenes) {
        if (auto p = hk::hotkey_parse(s.hotkey)) taken.insert(*p);
    }
    // Own hotkeys are claimed before any default is handed out.
    std::vector<bool> own(old->slots.size(), false);
    for (std::size_t i = 0; i < old->slots.size(); ++i) {
        const auto p = hk::hotkey_parse(old->slots[i].hotkey);
        if (!p || taken.contains(*p) || !hk::hotkey_is_reserved(old->slots[i].hotkey)) continue;
        taken.insert(*p);
        own[i] = true;
    }
    for (std::size_t i = 0; i < old->slots.size() && config.scenes.size() < k_max_scenes; ++i) {
        const auto& slot = old->slots[i];
        std::string local;
        if (slot.local_monitor_id && !slot.local_monitor_id->empty()) {
            local = *slot.local_monitor_id;
        } else if (default_monitor) {
            local = *default_monitor;
        } else {
            continue;
        }
        if (slot.device_id < 1 || slot.remote_monitor_id.empty()) continue;
        std::string hotkey;
        if (own[i]) {
            hotkey = std::string(trim_unicode_space(slot.hotkey));
        } else {
            for (const char* prefix : {"Ctrl+Alt+Shift+", "Ctrl+Alt+Shift+F"}) {
                for (char d = '1'; d <= '9' && hotkey.empty(); ++d) {
                    std::string candidate = std::string(prefix) + d;
                    auto p = hk::hotkey_parse(candidate);
                    if (p && taken.insert(*p).second) hotkey = std::move(candidate);
                }
                if (!hotkey.empty()) break;
            }
            if (hotkey.empty()) continue;
        }
        config.scenes.push_back(Scene{0, "", std::move(hotkey), old->mic, {Assign{local, slot.device_id, slot.remote_monitor_id}}});
    }
    (void)scenes_validate(config);
    if (scenes_config_write(dir, config)) {
        std::error_code ec;
        std::filesystem::rename(dir / k_slots_file, dir / (std::string(k_slots_file) + ".migrated"), ec);
    }
    k_log.info("link sahneler: {} görüntü yuvası sahnelere taşındı", old->slots.size());
    return config;
}

ScenesConfig scenes_config_load(const std::filesystem::path& dir, const std::optional<std::string>& default_monitor) {
    ScenesConfig config;
    if (const auto text = scenes_read_text(dir / k_scenes_file)) {
        auto parsed = scenes_config_parse(*text);
        config = parsed ? std::move(*parsed) : scenes_config_default();
    } else if (auto migrated = migrate_view_slots(dir, default_monitor)) {
        config = std::move(*migrated);
    } else {
        config = scenes_config_default();
    }
    auto trial = config;
    if (scenes_validate(trial)) {
        (void)scenes_validate(config);
        return config;
    }
    // Scenes are kept one by one while the configuration made of them still passes.
    ScenesConfig kept = config;
    kept.scenes.clear();
    for (auto& scene : config.scenes) {
        kept.scenes.push_back(scene);
        auto check = kept;
        if (!scenes_validate(check)) kept.scenes.pop_back();
    }
    (void)scenes_validate(kept);
    return kept;
}

std::vector<SceneHotkey> scenes_hotkey_list(const ScenesConfig& config) {
    const bool any = std::ranges::any_of(config.scenes, [](const Scene& s) { return !s.screens.empty(); });
    std::vector<SceneHotkey> out;
    if (!any) return out;
    for (const auto& s : config.scenes) out.push_back({s.id, s.hotkey});
    return out;
}

}  // namespace velorn::app::link::media::scenes
