#pragma once
// The remote view's front-end events: `link:view` in its kinds and `link:fail`. Every emitter builds
// the payload here and hands it to the view's sink.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/link/media/screen/map/screen_map.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::string_view k_event_view = "link:view";
inline constexpr std::string_view k_event_fail = "link:fail";

// The shell's emitter as the view sees it (to every window); any thread.
using EventSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Picture states of the view's own checks.
inline constexpr std::uint8_t k_state_picture = 0;
inline constexpr std::uint8_t k_state_no_picture = 6;
inline constexpr std::uint8_t k_state_no_monitors = 255;

nlohmann::ordered_json view_event_monitors(std::int64_t device, const screen::map::ScreenMap& map);
nlohmann::ordered_json view_event_tracks(std::int64_t device, const std::vector<std::string>& monitors);
nlohmann::ordered_json view_event_state(std::int64_t device, std::string_view monitor, std::uint8_t code);
nlohmann::ordered_json view_event_input(std::int64_t device, bool ok, const std::optional<std::string>& reason);
nlohmann::ordered_json view_event_input_status(std::int64_t device, std::uint8_t code);
nlohmann::ordered_json view_event_cursor(std::int64_t device, bool ok);
nlohmann::ordered_json view_event_stopped(std::int64_t device, const std::optional<std::string>& reason);

// {"feature", "deviceId" (null when none), "side" ("local" or "remote"), "cap"}.
enum class FailSide { Local, Remote };
nlohmann::ordered_json view_event_fail(std::string_view feature, std::optional<std::int64_t> device, FailSide side,
                                       const nlohmann::ordered_json& cap);

}  // namespace velorn::app::link::media::view
