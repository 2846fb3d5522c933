#pragma once
// Routing controls of the sound server, for the local mute of shared sound: an output's mute, null
// outputs of this process, the default output, and moving other programs' playback between outputs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

struct PlaybackStreamInfo {
    std::uint32_t index = 0;
    std::string output;     // the output device's id
    std::string program;    // the program's name as it gave it; may be empty
    bool this_process = false;
};

class AudioRouting {
public:
    virtual ~AudioRouting() = default;
    // Blocking, from any thread but the device callbacks'. Unknown devices fail with
    // "audio_device_gone"; names outside [A-Za-z0-9_.-] with "audio_invalid_argument".
    virtual Result<bool> output_muted(const std::string& output) = 0;
    virtual Result<void> set_output_muted(const std::string& output, bool muted) = 0;
    // A silent output of this process under `name`; answers the handle that removes it.
    virtual Result<std::uint32_t> add_null_output(const std::string& name) = 0;
    virtual Result<void> remove_null_output(std::uint32_t handle) = 0;
    virtual Result<void> set_default_output(const std::string& output) = 0;
    virtual Result<std::vector<PlaybackStreamInfo>> playback_streams() = 0;
    virtual Result<void> move_playback_stream(std::uint32_t index, const std::string& output) = 0;
};

Result<std::unique_ptr<AudioRouting>> open_sound_server_routing(const std::string& client_name);

}  // namespace velorn::platform
