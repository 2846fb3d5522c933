#pragma once
// Camera, microphone, screen capture and location for extension frames: the web views' permission
// requests are allowed only for windows whose registered device frames belong to running extensions
// holding the permission, and whose every extension frame holds it (the engine does not say which
// frame asks). Location sessions let the main window's shell page read the position for one
// extension's `location.get`.

#include <string>
#include <vector>

#include "shell/include/hooks.hpp"

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::ext {

inline constexpr std::size_t k_device_frames_per_extension = 64;
inline constexpr std::size_t k_location_sessions_max = 16;

shell::WebViewHooks::Decision devices_on_permission_request(lib::App& app, const std::string& label,
                                                            shell::WebViewHooks::Permission kind);

// ext_device_frame, ext_capture_stop, ext_location_begin, ext_location_end.
void register_device_perm_commands(lib::CommandTable& t);

}  // namespace velorn::app::ext
