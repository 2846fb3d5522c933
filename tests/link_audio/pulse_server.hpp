#pragma once
// One private sound server per test process (scripts/servers/pulse), with helpers to add and remove
// null sinks through pactl, and a recorder that tests wait on.

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace link_audio_pulse {

class PulseServer {
public:
    // Starts the server on first use; `skip_reason()` is set when that is impossible here.
    static PulseServer& get();
    ~PulseServer();
    const std::string& skip_reason() const { return m_skip; }
    void start();
    void stop();
    // Runs pactl against this server; its standard output, trimmed.
    std::string pactl(const std::string& args);
    // Loads a null sink; answers the module index.
    std::string load_sink(const std::string& name, const std::string& extra = {});
    void unload(const std::string& module);
    // The index of the module that made the sink `name`, or empty.
    std::string module_of(const std::string& name);

private:
    PulseServer();
    std::string m_dir;
    std::string m_skip;
};

// Collects recorded samples; tests wait until enough arrived.
class Recorder {
public:
    void add(std::span<const float> data);
    // Waits (up to a generous time-out) until at least `count` samples were recorded.
    bool wait_for(std::size_t count);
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

}  // namespace link_audio_pulse
