#pragma once
// The voice rooms' one connection: connect and teardown, the room commands, the playback settings and
// the device choice. Plain interface; the UDP socket, timers and tasks live in the client's own unit.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/runtime.hpp"

namespace velorn::platform {
class AudioDevices;
}

namespace velorn::app::voice {

inline constexpr std::string_view k_voice_not_connected = "Bağlı değil";
inline constexpr std::string_view k_voice_join_failed = "Odaya katılınamadı (şifre yanlış olabilir)";

// Waits and periods; tests shorten them.
struct VoiceTimings {
    std::chrono::milliseconds auth_wait{3000};         // per attempt
    std::chrono::milliseconds join_wait{5000};
    std::chrono::milliseconds level_period{100};
    unsigned ping_every = 50;                          // level passes
    std::chrono::milliseconds audio_start_wait{5000};
    std::chrono::milliseconds audio_stop_wait{5000};   // an old thread's end before new devices open
};

struct VoiceConnectArgs {
    std::string host;
    std::uint16_t port = 0;
    std::string api_key;
    std::string api_secret;
    std::string user_id;
    std::string display_name;
};

struct VoiceDeviceList {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
};

// An event to the front end: name and payload.
using VoiceEmit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// The sound server's devices, opened on first need; null when no server answers.
using VoiceDevicesSource = std::function<std::shared_ptr<platform::AudioDevices>()>;

// The sound server named by the environment, opened on first need (again after a failed opening) and
// then shared by every audio thread and device listing.
VoiceDevicesSource voice_sound_server(std::string client_name);

// Errors carry the text the front end shows as their user text.
class VoiceService {
public:
    VoiceService(core::ctx::RuntimeHandle runtime, VoiceEmit emit, VoiceDevicesSource devices,
                 VoiceTimings timings = {});
    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;
    // Tears the connection down (bounded).
    ~VoiceService();

    // Connects, disconnects and device changes run one at a time. The session text on success.
    boost::asio::awaitable<Result<std::string>> connect(VoiceConnectArgs args);
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<Result<void>> join(std::string room_id, std::optional<std::string> password,
                                              std::optional<std::uint16_t> max_users);
    boost::asio::awaitable<Result<void>> leave();
    boost::asio::awaitable<Result<void>> mute_player(std::string user_id, bool mute);
    boost::asio::awaitable<Result<void>> set_devices(std::optional<std::string> input,
                                                     std::optional<std::string> output);

    // Quick: never wait on the audio thread.
    void set_volume(const std::string& user_id, double volume);
    void set_muted(bool muted);
    void set_deafened(bool deafened);

    // Blocking (the sound server).
    VoiceDeviceList devices();

    bool connected() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// Tests: the next datagram a connection receives ends its receive loop with this errno instead.
void voice_fail_next_receive(int errno_value);
// Tests: runs with the socket's descriptor after its bind and before its connect (empty: nothing).
void voice_on_bound(std::function<void(int socket_fd)> hook);

// The gain a volume argument gives: clamped to 0..2, not-a-number as 0.
float voice_volume_gain(double volume);

}  // namespace velorn::app::voice
