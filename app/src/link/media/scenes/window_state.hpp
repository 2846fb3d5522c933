#pragma once
// The state text of viewer windows ("connecting", "reconnecting", "live", "no_video" or a reason),
// kept per device and per window and sent to each window as `link:scene-win`; and the handler of a
// scene device's view events, which passes them to the main and viewer windows, keeps the records
// current and decides what a stopped view leads to.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/link/media/view/events.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

inline constexpr std::string_view k_event_scene_win = "link:scene-win";
inline constexpr std::string_view k_event_scenes = "link:scenes";

void scenes_emit_window_state(lib::App& app, std::int64_t device, const std::string& text);
void scene_live_state(lib::App& app, std::int64_t device, const std::string& remote, std::uint8_t code);
// The event sink handed to a scene device's view.
view::EventSink scene_view_events(lib::App& app, std::int64_t device);
// One event of that sink (tests call it directly).
void scene_view_event(lib::App& app, std::int64_t device, std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace velorn::app::link::media::scenes
