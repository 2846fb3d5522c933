#pragma once
// The frames table: keys of live extension frames, the windows that may host them, and the frames'
// end when their window loads a page or goes away.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/mod/state.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::size_t k_frames_per_extension = 64;

// "pip-" and the id with every byte other than an ASCII letter, digit or "-" as "_".
std::string ext_window_label(std::string_view ext_id);
// "main", or the extension's own picture-in-picture window.
bool ext_window_allowed(std::string_view label, std::string_view ext_id);
// An event about one extension to the windows that may host its frames: the main window (and the
// application's listeners) and the extension's own picture-in-picture window; no other extension's
// window learns of it.
void ext_emit_to_windows(lib::App& app, const std::string& ext_id, std::string_view event,
                         const nlohmann::ordered_json& payload);

// "page", "pip", "widget"; anything else (or nothing) is Other.
FramePresentation ext_frame_presentation(const std::optional<std::string>& text);
// 32 lower-case hex digits from the secure generator.
std::string ext_frame_new_key();
// Stores a new frame (token none, visible) under `key`; an extension keeps at most 64 frames, the
// oldest going first.
void ext_frame_insert(ExtState& state, const std::string& ext_id, const std::string& window,
                      FramePresentation presentation, const std::string& key);
std::optional<ExtFrame> ext_frames_find(ExtState& state, const std::string& key);
// Drops every frame of a window (it loads a page or is destroyed).
void ext_frames_release_window(ExtState& state, std::string_view window);
// The same through the application's extension state, when there is one.
void ext_frames_window_gone(lib::App& app, std::string_view window);

}  // namespace velorn::app::ext
