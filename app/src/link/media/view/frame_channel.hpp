#pragma once
// The page's binary channel for a view's frames: a streamed answer of the private scheme
// "velorn-frames", bound to the window whose page opened it and to a one-time id.
//
// The page makes an id of 16 to 64 letters, digits, '-' or '_', reads
// `fetch("velorn-frames://view/<id>")` as a ReadableStream, then passes the id as `frames` to
// `link_view_start`. Each message on the stream is [u32 length, little-endian][message bytes].
// Only the window that opened a channel can hand it to a view; an id is taken once. A page that stops
// reading loses messages past k_frames_backlog, not memory: it gets a stream start (type 4) before the
// next message it is given.

#include <memory>
#include <optional>
#include <string>

#include "app/src/link/media/view/session.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::string_view k_frames_scheme = "velorn-frames";
// Channels a window may hold open without handing them to a view; an older one is finished.
inline constexpr std::size_t k_max_waiting_channels = 4;
// What a page that stops reading may leave unread on its channel; later messages are dropped until it
// has read below this again.
inline constexpr std::size_t k_frames_backlog = 8u << 20;

// The scheme's handler (GTK thread): GET velorn-frames://view/<id> starts the streamed answer and keeps
// it waiting; anything else answers 400, a second open of a waiting id 409, an open whose Origin is not
// the application's own 403.
shell::SchemeHandler frame_scheme_handler();

// The channel the window opened under that id, as a sink of messages; nothing when there is none
// (another window's id, an id already taken). Any thread.
std::optional<FrameSink> frame_channel_take(const std::string& window_label, const std::string& id);

// The window is gone: its waiting channels are finished.
void frame_channels_drop_window(const std::string& window_label);

}  // namespace velorn::app::link::media::view
