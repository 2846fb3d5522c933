#pragma once
// The scenes' records: `Assign` (one local monitor showing one remote monitor), `Scene`, the whole
// `ScenesConfig` of link_scenes.json, and the legacy view slots (`OldSlots`) read once by the
// migration. Readers take an object (unknown members skipped) or an array in field order; their
// errors are the texts the JSON readers give ("missing field `hotkey`", "invalid length 2, expected
// struct Assign with 3 elements"). Writers emit every member in field order.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::link::media::scenes {

struct Assign {
    std::string local_monitor_id;
    std::int64_t device_id = 0;
    std::string remote_monitor_id;
    bool operator==(const Assign&) const = default;
};

struct Scene {
    std::uint32_t id = 0;
    std::string name;
    std::string hotkey;
    bool mic = false;
    std::vector<Assign> screens;
    bool operator==(const Scene&) const = default;
};

struct ScenesConfig {
    std::vector<Scene> scenes;
    bool audio = true;
    bool mic = false;
    bool prewarm = true;
    std::uint32_t last = 1;
    bool super_keys = true;
    bool operator==(const ScenesConfig&) const = default;
};

// The older file link_view_slots.json.
struct OldSlot {
    std::string hotkey;
    std::int64_t device_id = 0;
    std::string remote_monitor_id;
    std::optional<std::string> local_monitor_id;
};
struct OldSlots {
    std::vector<OldSlot> slots;
    bool audio = true;
    bool mic = false;
};

std::expected<Assign, std::string> assign_read(const nlohmann::json& value);
std::expected<Scene, std::string> scene_read(const nlohmann::json& value);
std::expected<ScenesConfig, std::string> scenes_config_read(const nlohmann::json& value);
std::expected<OldSlots, std::string> old_slots_read(const nlohmann::json& value);

// Whole texts: one value, white space after it only, a key repeated anywhere refused.
std::expected<ScenesConfig, std::string> scenes_config_parse(std::string_view text);
std::expected<OldSlots, std::string> old_slots_parse(std::string_view text);

nlohmann::ordered_json scene_assign_json(const Assign& a);
nlohmann::ordered_json scenes_config_json(const ScenesConfig& config);
// The file's text: two-space indentation, no newline after the closing brace.
std::string scenes_config_text(const ScenesConfig& config);

}  // namespace velorn::app::link::media::scenes
