#pragma once
// Audio devices for tests of the logic above the device layer: lists, defaults and configurations set
// by the test, build and start failures on request, and streams the test drives by hand (deliver a
// recorded block, render a playback block, fail the stream).

#include <map>
#include <mutex>
#include <vector>

#include "platform/include/audio_devices.hpp"

namespace velorn::platform {

class ScriptedAudioDevices final : public AudioDevices {
public:
    struct Stream {
        AudioDevice device;
        AudioStreamConfig config;
        AudioInputHandler input;
        AudioOutputHandler output;
        AudioErrorHandler error;
        bool started = false;
        bool dropped = false;
    };

    // What the test sets up; read under no lock, so set it before the code under test runs.
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    std::optional<std::string> default_input_id;
    std::optional<std::string> default_output_id;
    std::optional<Error> list_failure;
    std::map<std::string, Result<AudioStreamConfig>> configs;  // by device id; else its channels, 48 kHz, F32
    std::map<std::string, Error> build_failures;               // by device id
    std::map<std::string, Error> start_failures;               // by device id

    Result<std::vector<AudioDevice>> list_inputs() override;
    Result<std::vector<AudioDevice>> list_outputs() override;
    Result<std::optional<AudioDevice>> default_input() override;
    Result<std::optional<AudioDevice>> default_output() override;
    Result<AudioStreamConfig> default_config(const AudioDevice& device) override;
    Result<std::unique_ptr<AudioStream>> build_input(const AudioDevice& device, const AudioStreamConfig& config,
                                                     AudioInputHandler data, AudioErrorHandler error) override;
    Result<std::unique_ptr<AudioStream>> build_output(const AudioDevice& device, const AudioStreamConfig& config,
                                                      AudioOutputHandler data, AudioErrorHandler error) override;

    // Every stream built so far, in order, with its state.
    std::vector<Stream> streams() const;

private:
    class FakeStream;
    Result<std::unique_ptr<AudioStream>> build(Stream s);
    mutable std::mutex m_mutex;
    std::vector<Stream> m_streams;
};

}  // namespace velorn::platform
