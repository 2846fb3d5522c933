#pragma once
// One private sound server per test process (scripts/servers/pulse, or scripts/servers/pipewire-pulse
// when VELORN_SOUND_SERVER=pipewire-pulse), with helpers to add and remove
// null sinks through pactl, and a recorder that tests wait on.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/link/audio/restore_journal.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"

namespace link_audio_pulse {

class PulseServer {
public:
    // Starts the server on first use; `skip_reason()` is set when that is impossible here.
    static PulseServer& get();
    ~PulseServer();
    const std::string& skip_reason() const { return m_skip; }
    // Which server runs: "pulse", or "pipewire-pulse" when VELORN_SOUND_SERVER names it.
    const std::string& kind() const { return m_script; }
    void start();
    void stop();
    // Runs pactl against this server; its standard output, trimmed.
    std::string pactl(const std::string& args);
    // Loads a null sink; answers the module index.
    std::string load_sink(const std::string& name, const std::string& extra = {});
    void unload(const std::string& module);
    // The index of the module that made the sink `name`, or empty.
    std::string module_of(const std::string& name);
    // Checks `done` now and after each of the server's change events, up to a generous time-out.
    bool wait_until(const std::function<bool()>& done);

private:
    PulseServer();
    std::string m_dir;
    std::string m_skip;
    std::string m_script = "pulse";
    std::unique_ptr<velorn::platform::AudioDevices> m_events;  // a connection that hears the events
};

// Collects recorded samples; tests wait until enough arrived.
class Recorder {
public:
    void add(std::span<const float> data);
    // Waits (up to a generous time-out) until at least `count` samples were recorded.
    bool wait_for(std::size_t count);
    // Waits (up to a generous time-out) until channel 0 of this recording of `channels` carries the
    // tone as has_tone judges it, however late the recording's first block comes.
    bool wait_for_tone(unsigned channels, float hz);
    std::vector<float> take();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<float> m_samples;
};

// Waits on an error text from a stream's error callback.
class ErrorSlot {
public:
    void set(const std::string& text);
    bool wait();
    std::string text();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_texts;
};

// At least `windows` 20 ms windows of a 48 kHz recording carry the tone clean (well above its third
// harmonic). Windows, not the whole recording: a playout buffer's drift correction shifts the phase
// now and then, and a loaded machine may let a stream run dry for a moment.
inline constexpr std::size_t k_tone_windows = 25;
bool has_tone(const std::vector<float>& samples, float hz, std::size_t windows = k_tone_windows);

// How long tests wait for the server or the code under test.
inline constexpr auto k_pulse_wait = std::chrono::seconds(20);

// A test on the process's sound server with a fresh device layer; skipped where no server can run.
class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override;
    static PulseServer& server() { return PulseServer::get(); }
    // Until `done` holds as the device layer's connection sees the server (each client sees a
    // change once its own events arrived).
    bool devices_see(const std::function<bool()>& done) { return devices->wait_until(k_pulse_wait, done); }
    // The output device of that server name, once the device layer lists it (a failure when it
    // never does).
    velorn::platform::AudioDevice sink(const std::string& id);
    // Until the device layer sees `id` as the default output.
    bool devices_default_output(const std::string& id);
    std::shared_ptr<velorn::platform::AudioDevices> devices;
};

// The journal entry for the module that made the output or input `name`, as the server lists it
// now: what an owner that loaded it records (index and arguments); a failure when none did.
velorn::app::link::audio::PulseModule loaded_module(velorn::platform::AudioRouting& routing, const std::string& name);

}  // namespace link_audio_pulse
