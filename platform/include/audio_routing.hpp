#pragma once
// Routing controls of the sound server, for the local mute of shared sound: an output's mute, null
// outputs of this process, the default output, and moving other programs' playback between outputs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

struct PlaybackStreamInfo {
    std::uint32_t index = 0;
    std::string output;     // the output device's id
    std::string program;    // the program's name as it gave it; may be empty
    bool this_process = false;
    std::optional<std::uint32_t> pid;  // the program's process id as it gave it
    bool muted = false;
};

// A module of the sound server: its index and the arguments it was loaded with.
struct LoadedModule {
    std::uint32_t index = 0;
    std::string args;
    bool operator==(const LoadedModule&) const = default;
};

// Called with the arguments of a module just before it is loaded (to journal them); a failure
// answered here stops the load and is the load's answer.
using BeforeModuleLoad = std::function<Result<void>(const std::string& args)>;

class AudioRouting {
public:
    virtual ~AudioRouting() = default;
    // Blocking, from any thread but the device callbacks'. Unknown devices fail with
    // "audio_device_gone"; names outside [A-Za-z0-9_.-] with "audio_invalid_argument". Each change
    // returns once it stands as this object sees the server (a device added or gone, a default, a
    // stream's place or mute); one the server accepted but did not carry out in time fails
    // "audio_backend".
    virtual Result<bool> output_muted(const std::string& output) = 0;
    virtual Result<void> set_output_muted(const std::string& output, bool muted) = 0;
    // The modules below answer their index; `before` (when set) sees their arguments first.
    // A silent output of this process under `name`; the index is the handle that removes it.
    virtual Result<std::uint32_t> add_null_output(const std::string& name, const BeforeModuleLoad& before = {}) = 0;
    virtual Result<void> remove_null_output(std::uint32_t handle) = 0;
    // Removes the module loaded with `args` that made the output or input `name`: the one at `index`
    // when it is known, else the first with exactly these arguments. One whose index or arguments no
    // longer match (another program's, or a server restarted since) is left alone: "audio_device_gone".
    virtual Result<void> remove_module(const std::string& name, std::optional<std::uint32_t> index,
                                       const std::string& args) = 0;
    // The module that made the output (or else the input) `name`; none when no device has that name.
    virtual Result<std::optional<LoadedModule>> module_of(const std::string& name) = 0;
    // A silent mono output of this process at 48 kHz in 32-bit float, for a voice played into it.
    virtual Result<std::uint32_t> add_voice_output(const std::string& name, const BeforeModuleLoad& before = {}) {
        (void)name, (void)before;
        return fail("not_in_build", "no virtual devices on this sound server");
    }
    // An input `name` that records the loopback of the output `output`, shown to the user as
    // `description` (quotes, backslashes and control characters are left out of it).
    virtual Result<std::uint32_t> add_loopback_input(const std::string& name, const std::string& output,
                                                     const std::string& description,
                                                     const BeforeModuleLoad& before = {}) {
        (void)name, (void)output, (void)description, (void)before;
        return fail("not_in_build", "no virtual devices on this sound server");
    }
    // The ids of the outputs the server has now.
    virtual Result<std::vector<std::string>> output_names() = 0;
    virtual Result<void> set_default_output(const std::string& output) = 0;
    // The default output's id; none when the server has none.
    virtual Result<std::optional<std::string>> default_output() = 0;
    virtual Result<std::vector<PlaybackStreamInfo>> playback_streams() = 0;
    virtual Result<void> move_playback_stream(std::uint32_t index, const std::string& output) = 0;
    // Another program's playback stream muted or unmuted; an ended stream fails "audio_device_gone".
    virtual Result<void> set_playback_muted(std::uint32_t index, bool muted) = 0;
    // The default input (a source name); none when the server has none.
    virtual Result<std::optional<std::string>> default_input() = 0;
    // The ids of the inputs the server has now, the monitors of outputs left out.
    virtual Result<std::vector<std::string>> input_names() = 0;
    virtual Result<void> set_default_input(const std::string& input) = 0;
    // As AudioDevices::wait_until, on this object's connection.
    virtual bool wait_until(std::chrono::milliseconds within, const std::function<bool()>& done) {
        (void)within;
        return done();
    }
};

Result<std::unique_ptr<AudioRouting>> open_sound_server_routing(const std::string& client_name);

}  // namespace velorn::platform
