#pragma once
// Bringing a scene device's view up: at most one task per device opens the link, waits for the peer,
// starts the view with the scene's frame fan-out and event handler, and retries, waits for a
// permission or capability change, or gives up, by the failure's reason. Also the wake-up that
// capability changes raise, the frame fan-out to the viewer windows, and the view-side operations
// the scenes use (ensure, stop, leave, media).

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/scenes/records.hpp"
#include "app/src/link/media/view/session.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

bool reason_is_final(std::string_view reason);
bool reason_is_denied(std::string_view reason);
// The reason a failed view start waits for (a permission or capability change), or none.
std::optional<std::string> view_failure_wait_reason(std::string_view reason);
// 500 ms doubling to 8 s; 5 s doubling to 30 s.
std::chrono::milliseconds scene_reconnect_delay(unsigned retries);

void scenes_wake_raise();

boost::asio::awaitable<void> scenes_task(lib::App& app, std::int64_t device, bool resumed);
void scenes_task_spawn(lib::App& app, std::int64_t device, bool resumed);
void scenes_task_resume_soon(lib::App& app, std::int64_t device);
void scenes_task_resume_on_wake(lib::App& app, std::int64_t device);

// The remote monitor a frame message names: none when it names none or its length runs past the end.
std::optional<std::string> scene_frame_monitor(const std::vector<std::uint8_t>& message);
// The device's frames to the windows that show their monitor. A window whose stream starts gets the
// stream-start message and the stream's kept frames first (stream_cache.hpp); deliveries and
// starts are serialised, so a window never sees a frame of its new stream before they went out.
view::FrameSink scene_frames_fanout(std::int64_t device);
// Begins the window's new stream now, when it is marked so and its page is attached. True when the
// window was handed a key frame (it needs no key frame request). Never under the scenes lock.
bool scene_window_stream_begin(const std::string& local_monitor_id);
// scene_window_stream_begin, else a key frame request for the window's stream.
void scene_window_stream_open(const Assign& assign);
// The fan-out forgets the frames it kept of the device.
void scene_fanout_forget(std::int64_t device);

// A hold for the device (in use); its task started unless its view runs or is being brought up.
// True when its running view was reused.
bool scene_view_ensure(lib::App& app, std::int64_t device, const std::vector<std::string>& monitors);
void scene_view_stop(std::int64_t device, const std::optional<std::string>& reason);
// The device's view leaves the scene windows: keys and pointer released on the peer.
void view_leave_scene(std::int64_t device);
// The sound and microphone of every viewed device decided again.
void view_apply_scene_media();

}  // namespace velorn::app::link::media::scenes
