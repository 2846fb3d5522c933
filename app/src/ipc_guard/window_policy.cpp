#include "app/src/ipc_guard/window_policy.hpp"

#include <algorithm>
#include <array>

namespace velorn::app::ipc_guard {
namespace {

constexpr std::array<std::string_view, 31> k_pip{
    "app_platform",          "app_set_ui_lang",    "crash_breadcrumb", "crash_info",
    "crash_write",           "ext_list",           "ext_frame_key",    "ext_frame_ready",
    "ext_frame_visible",     "ext_opened",         "ext_call",         "ext_ui_language",
    "ext_idle_release",      "ext_realtime_close", "ext_sync_open",    "ext_device_frame",
    "ext_location_begin",    "ext_location_end",   "ext_capture_stop", "ext_wake_lock",
    "ext_shortcuts_release", "ext_hw_list",        "ext_hw_scan_stop", "ext_hw_choose",
    "ext_hw_release",        "ext_hw_stop",        "ext_hw_active",    "ext_pip_control",
    "pip_media_control",     "pip_on_top_support", "ext_pip_close_reply",
};

constexpr std::array<std::string_view, 12> k_scene{
    "crash_info",       "crash_write",       "app_platform",        "app_set_ui_lang",
    "crash_breadcrumb", "link_scene_input",  "link_scene_focus",    "link_scene_local",
    "link_scene_apply", "link_scene_attach", "link_scene_keyframe", "link_view_keys_grab",
};

bool listed(std::span<const std::string_view> list, std::string_view command) {
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view n) { return n.size() == command.size() && n == command; });
}

}  // namespace

std::span<const std::string_view> pip_commands() { return k_pip; }
std::span<const std::string_view> scene_commands() { return k_scene; }

bool window_may_invoke(std::string_view label, std::string_view command) {
    if (label == "main") return true;
    if (label.starts_with("pip-")) return listed(k_pip, command);
    if (label.starts_with("scene-")) return listed(k_scene, command);
    return false;
}

}  // namespace velorn::app::ipc_guard
