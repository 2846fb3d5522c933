#pragma once
// What the rest of the system asks of a running view: which monitors to request, key frames, the
// picture size, a changed monitor map, the peer's monitor list. Any thread; each takes the view's lock
// only for its bookkeeping and sends, emits and calls out after releasing it (the key-frame requests
// excepted, which are cheap posts).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/screen/map/screen_map.hpp"
#include "app/src/link/media/view/session.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::size_t k_max_view_monitors = 16;
// A peer's monitor lists are taken at most once a second: each one costs a stored map and a request.
inline constexpr std::chrono::milliseconds k_peer_monitors_spacing{1000};

// Sets the requested monitors and sends the screen request. Not forced, a list equal to the last
// request (same ids, same order) sends nothing. Emits `link:view` "tracks" with the new list.
void view_request_monitors(ViewSession& session, std::vector<std::string> monitors, bool force);

// Asks the tracks of one monitor (all when none) for a key frame; not forced, a track asked less than
// 300 ms ago is skipped.
void view_request_keyframe(ViewSession& session, const std::optional<std::string>& monitor, bool force);
// The same by device id; nothing when the device has no view.
void view_request_keyframe_for(std::int64_t device, const std::optional<std::string>& monitor, bool force);
// The device's view sends its kept pointer images and position again (nothing without a view).
void view_replay_pointer_for(std::int64_t device);

// The viewer's picture size (each side clamped to 65,535). A change of at most a tenth on both sides
// is ignored; a stored change repeats the screen request (forced) once one was made, then asks every
// track for a key frame. Without a view the size waits for the device's next view.
void view_set_size(std::int64_t device, std::uint32_t width, std::uint32_t height);

// An explicit monitor list (scenes, reconnects): from then on the monitor map no longer decides.
// An empty list or a device without a view changes nothing.
void view_set_monitors(std::int64_t device, const std::vector<std::string>& monitors);
std::vector<std::string> view_monitors(std::int64_t device);

// A monitor map stored by a command: a view without an explicit list shows it and requests what it
// selects.
void view_apply_screen_map(std::int64_t device, const screen::map::ScreenMap& map);

// The peer's monitor list from the screen channel: kept in the view, merged into the stored map
// (through the store's lock), announced as "monitors", and the explicit list or else the map's
// selection requested. Lists over 16 monitors are cut to their first 16. A list equal to the last one
// taken does nothing; one within `k_peer_monitors_spacing` of the last taken waits for the tick.
void view_on_peer_monitors(ViewSession& session, std::vector<screen::map::PeerMonitor> monitors);
// Takes a list that waited once the spacing has passed (the view's watchdog calls it every second).
void view_peer_monitors_tick(ViewSession& session);

}  // namespace velorn::app::link::media::view
