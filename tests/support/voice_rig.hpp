#pragma once
// What the voice client's tests stand on: a private sound server per test whose microphone is a pipe
// fed with a known tone and whose speaker is a pipe the test reads, the stand-in's voice service
// (scripted, recording every datagram), an event recorder that tests wait on, and a runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/src/voice/service.hpp"
#include "core/src/ctx/runtime.hpp"
#include "tests/support/service_fixture.hpp"

namespace voice_rig {

// A sound server of its own: "voice_mic" (a pipe source of a 440 Hz tone, float32 mono 48 kHz) and
// "voice_spk" (a pipe sink the rig reads) as the defaults. PULSE_SERVER points at it.
class VoicePulse {
public:
    // Fills the next 10 ms microphone block (48 kHz mono) just before it is written.
    using Microphone = std::function<void(std::span<float>)>;
    // Each block the speaker pipe gave, as it was read.
    using Ear = std::function<void(std::span<const float>, std::chrono::steady_clock::time_point)>;

    // Empty when no server could start here (the reason is in `skip`). Without a microphone the pipe
    // carries the 440 Hz tone at half scale.
    static std::unique_ptr<VoicePulse> start(std::string& skip, Microphone mic = {}, Ear ear = {});
    const std::string& server() const { return m_server; }
    ~VoicePulse();
    std::string pactl(const std::string& args) const;
    // Captures (source outputs) the server holds now.
    std::size_t captures() const;
    // Loads a null sink with a description and extra arguments.
    void add_sink(const std::string& name, const std::string& extra);
    // Samples the speaker pipe received so far.
    std::vector<float> heard() const;
    // Waits until the speaker carried at least `count` samples louder than `floor`.
    bool wait_heard_loud(std::size_t count, float floor);
    void kill();

private:
    VoicePulse() = default;
    std::string m_dir;
    std::string m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_tone;
    std::thread m_ear;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<float> m_heard;
};

struct VoiceEvent {
    std::string name;
    nlohmann::json payload;
};

class VoiceEvents {
public:
    velorn::app::voice::VoiceEmit emitter();
    // Waits (generously) for an event at or after `from` (an index) that `pred` accepts; its index.
    std::optional<std::size_t> wait(const std::string& name, std::size_t from = 0,
                                    const std::function<bool(const nlohmann::json&)>& pred = {});
    std::vector<VoiceEvent> all() const;
    std::size_t size() const;
    std::vector<VoiceEvent> named(const std::string& name, std::size_t from = 0) const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<VoiceEvent> m_events;
};

// The stand-in's voice service.
struct VoiceStandIn {
    const velorn::test::StandInService* service;
    int port() const;
    void script(const nlohmann::json& script) const;
    // Datagrams at or after `since` (of `type`), waiting up to `wait_ms` for one.
    nlohmann::json datagrams(std::size_t since = 0, std::optional<int> type = std::nullopt, int wait_ms = 0) const;
    // Waits until at least `count` datagrams of `type` were received; all of that type.
    nlohmann::json wait_count(int type, std::size_t count) const;
    void send(const nlohmann::json& body) const;
    void stop() const;
    void start() const;
};

std::string hex(const std::vector<std::uint8_t>& bytes);
std::string hex(const std::string& bytes);

// Starts a coroutine of the service on the runtime; its value comes through the future.
std::future<velorn::Result<std::string>> start(const velorn::core::ctx::Runtime& rt,
                                               boost::asio::awaitable<velorn::Result<std::string>> task);
std::future<velorn::Result<void>> start(const velorn::core::ctx::Runtime& rt,
                                        boost::asio::awaitable<velorn::Result<void>> task);
std::future<bool> start(const velorn::core::ctx::Runtime& rt, boost::asio::awaitable<void> task);
// Its value, waiting generously.
template <class T>
T finish(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the voice call did not end";
        std::abort();
    }
    return f.get();
}

// A test with the stand-in, a sound server, a runtime and a voice service on them, short waits.
class VoiceClientTest : public velorn::test::ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;
    velorn::app::voice::VoiceConnectArgs args(const std::string& user = "alice") const;
    velorn::Result<std::string> connect(const std::string& user = "alice");
    velorn::Result<void> join(const std::string& room);
    void disconnect();

    std::unique_ptr<VoicePulse> pulse;
    std::unique_ptr<velorn::core::ctx::Runtime> runtime;
    VoiceEvents events;
    VoiceStandIn voice{nullptr};
    velorn::app::voice::VoiceTimings timings;
    std::unique_ptr<velorn::app::voice::VoiceService> client;
};

}  // namespace voice_rig
