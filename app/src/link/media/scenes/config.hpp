#pragma once
// The scenes configuration as a value: its default, the check every stored or submitted
// configuration passes (which also numbers new scenes and keeps scene 1 first and empty), loading
// link_scenes.json (with the one-time move of the older link_view_slots.json), writing it, and the
// hotkeys to register. Plain functions over values; the process-wide copy lives in state.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/scenes/records.hpp"

namespace velorn::app::link::media::scenes {

inline constexpr std::size_t k_max_scenes = 16;
inline constexpr std::size_t k_max_screens = 16;
inline constexpr std::size_t k_max_name_chars = 64;
inline constexpr std::size_t k_max_id_bytes = 128;
inline constexpr std::string_view k_home_hotkey = "Ctrl+Alt+Shift+1";
inline constexpr std::string_view k_scenes_file = "link_scenes.json";
inline constexpr std::string_view k_slots_file = "link_view_slots.json";

ScenesConfig scenes_config_default();

// Normalises in place; the first failing check's text: "too_many", "bad_hotkey",
// "reserved_hotkey:emergency", "reserved_hotkey:<id>", "duplicate_hotkey", "bad_id", "bad_device",
// "duplicate_local". Changes made before a failure stay.
std::expected<void, std::string> scenes_validate(ScenesConfig& config);

// Never fails: a file that does not read gives the default; scenes that fail the check are dropped
// one by one. Without link_scenes.json the legacy slots are migrated (written, then moved aside).
ScenesConfig scenes_config_load(const std::filesystem::path& dir, const std::optional<std::string>& default_monitor);

// The legacy slots as scenes, or none when the old file is missing or does not read. Writes the new
// file and renames the old one on success.
std::optional<ScenesConfig> migrate_view_slots(const std::filesystem::path& dir,
                                               const std::optional<std::string>& default_monitor);

// Creates the folder, writes atomically; "io:<system text>" on failure.
std::expected<void, std::string> scenes_config_write(const std::filesystem::path& dir, const ScenesConfig& config);

struct SceneHotkey {
    std::uint32_t id = 0;
    std::string hotkey;
    bool operator==(const SceneHotkey&) const = default;
};
// Every scene's hotkey when at least one scene has a screen; else none.
std::vector<SceneHotkey> scenes_hotkey_list(const ScenesConfig& config);

}  // namespace velorn::app::link::media::scenes
