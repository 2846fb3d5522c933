#pragma once
// Link start-up's part of the link audio: the controller with its sound back end and link callbacks,
// put into the process-wide slot, and its stop at exit.

#include <filesystem>
#include <memory>
#include <vector>

#include "core/src/link/session/link_handle.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::audio {

// The link handles of the registered live sessions, one per device.
std::vector<std::shared_ptr<core::link::session::LinkHandle>> audio_live_links();

// Builds and installs the controller once (later calls do nothing); registers its exit stop.
void link_audio_start(const std::shared_ptr<lib::App>& app, const std::filesystem::path& folder);

}  // namespace velorn::app::link::audio
