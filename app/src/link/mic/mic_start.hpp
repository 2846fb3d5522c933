#pragma once
// Link start-up's part of the microphone: the controller with its link callbacks, put into the
// process-wide slot, and its stop at exit.

#include <filesystem>
#include <memory>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::mic {

// Builds and installs the controller once (later calls do nothing); chains its stop onto the exit
// stop of link audio.
void link_mic_start(const std::shared_ptr<lib::App>& app, const std::filesystem::path& folder);

}  // namespace velorn::app::link::mic
