#pragma once
// Scene input at run time: the table of per-device input records (keyed by device id, behind its own
// lock), the batch of `link_scene_input` carried through the rules and forwarded to the device's view,
// and the deferred releases, which run as 250 ms timers on the application's runtime.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/scenes/input_rules.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

inline constexpr auto k_scene_release_delay = std::chrono::milliseconds(250);

// The events to the device's view: "not_viewing" without one, else the view's forwarding result.
std::expected<void, std::string> scene_view_forward(std::int64_t device, const std::vector<InputEv>& events);

// The body of `link_scene_input` after the argument was read: null or an error text.
std::expected<void, std::string> scene_input_batch(lib::App& app, const std::string& window_label,
                                                   const std::vector<InputEv>& events);

// Removes the device's record (one device), or every record.
enum class SceneInputScope { Device, All };
void scene_input_stop(SceneInputScope scope, std::int64_t device);

// A copy of the device's record, for tests and logs.
std::optional<SceneInputEntry> scene_input_entry(std::int64_t device);

}  // namespace velorn::app::link::media::scenes
