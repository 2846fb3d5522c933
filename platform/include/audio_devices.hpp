#pragma once
// Audio devices of the sound server: lists and defaults, each device's stream configuration, and
// float streams on them (an input on a recording device, the loopback of an output device, or an
// output). Callbacks run on the server connection's own thread and must not block or drop streams.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };
std::string_view sample_format_name(SampleFormat f);

enum class AudioFlow { Input, Output };

struct AudioDevice {
    std::string id;    // the server's name for the device; what streams are opened on
    std::string name;  // what the user sees and picks by
    AudioFlow flow = AudioFlow::Output;
    unsigned channels = 0;
    std::uint32_t rate = 0;  // the device's own rate
    bool operator==(const AudioDevice&) const = default;
};

struct AudioStreamConfig {
    unsigned channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
    // How much sound the server holds for the stream: a playback's target length (it starts once
    // that much is queued, and is topped up in steps of at most 10 ms beyond the default), a
    // recording's fragment. Longer rides out a late wake-up of our side, at that much more latency.
    std::chrono::milliseconds buffer{20};
    bool operator==(const AudioStreamConfig&) const = default;
};

// Error codes of the device layer; the detail is the text shown to the user.
inline constexpr const char* k_audio_device_gone = "audio_device_gone";
inline constexpr const char* k_audio_type_unsupported = "audio_type_unsupported";
inline constexpr const char* k_audio_config_unsupported = "audio_config_unsupported";
inline constexpr const char* k_audio_invalid_argument = "audio_invalid_argument";
inline constexpr const char* k_audio_backend = "audio_backend";
// A module the sound server would not load; the text is the module and the server's message.
inline constexpr const char* k_audio_module_refused = "audio_module_refused";

inline constexpr const char* k_text_device_gone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* k_text_type_unsupported = "The requested stream type is not supported by the device.";
inline constexpr const char* k_text_config_unsupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr const char* k_text_invalid_argument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr const char* k_text_backend_prefix = "A backend-specific error has occurred: ";

using AudioInputHandler = std::function<void(std::span<const float>)>;
using AudioOutputHandler = std::function<void(std::span<float>)>;
using AudioErrorHandler = std::function<void(const std::string&)>;

// A built stream; dropping it stops it and waits until no callback of it runs any more.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Result<void> start() = 0;
    // How often the server found a playback empty, or had to drop a recording we did not read in
    // time; any thread.
    virtual std::uint64_t starved() const { return 0; }
};

// A subscription to the server's change events; dropping it ends the subscription and waits until
// no call of it runs.
class AudioServerWatch {
public:
    virtual ~AudioServerWatch() = default;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // Blocking calls, from any thread but the callbacks'. A listing failure is an error; no device is
    // an empty list or none.
    virtual Result<std::vector<AudioDevice>> list_inputs() = 0;
    virtual Result<std::vector<AudioDevice>> list_outputs() = 0;
    virtual Result<std::optional<AudioDevice>> default_input() = 0;
    virtual Result<std::optional<AudioDevice>> default_output() = 0;
    // The configuration streams on the device get: its channels, 48 kHz, 32-bit float.
    virtual Result<AudioStreamConfig> default_config(const AudioDevice& device) = 0;
    // On an input device: its recording; on an output device: its loopback.
    virtual Result<std::unique_ptr<AudioStream>> build_input(const AudioDevice& device, const AudioStreamConfig& config,
                                                             AudioInputHandler data, AudioErrorHandler error) = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_output(const AudioDevice& device, const AudioStreamConfig& config,
                                                              AudioOutputHandler data, AudioErrorHandler error) = 0;
    // Calls `changed` (on the server connection's thread; it must not block) when the server's
    // defaults or its outputs change. Where the server tells nothing, the handle is empty.
    virtual Result<std::unique_ptr<AudioServerWatch>> watch_server(std::function<void()> changed) {
        (void)changed;
        return std::unique_ptr<AudioServerWatch>{};
    }
    // Blocking: calls `done` now and after each of the server's change events as this object's
    // connection sees them, until it holds or `within` passed; answers whether it held. A change
    // another client made shows here only once its events arrived here. Where the server tells
    // nothing, `done` is called once.
    virtual bool wait_until(std::chrono::milliseconds within, const std::function<bool()>& done) {
        (void)within;
        return done();
    }
};

// The sound server named by the environment (PULSE_SERVER, else the user's own). Fails with the
// server's error when it cannot be reached.
Result<std::unique_ptr<AudioDevices>> open_sound_server_devices(const std::string& client_name);

}  // namespace velorn::platform
