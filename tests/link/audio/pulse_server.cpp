// The test process's sound server.

#include "tests/link/audio/pulse_server.hpp"

#include "app/src/link/media/audio/selftest.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace link_audio_pulse {

namespace {
constexpr auto k_wait = std::chrono::seconds(20);

// One 20 ms window at 48 kHz carries the tone well above its third harmonic.
bool tone_window_clean(std::span<const float> w, float hz) {
    using velorn::app::link::media::audio::goertzel_power;
    const float p = goertzel_power(w, 48000, hz);
    return p > 1e-3f && p > 100.0f * goertzel_power(w, 48000, hz * 3.0f);
}

std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
}  // namespace

PulseServer::PulseServer() {
    if (const char* kind = std::getenv("VELORN_SOUND_SERVER"); kind && std::string(kind) == "pipewire-pulse") {
        m_script = "pipewire-pulse";
        if (std::system("command -v pipewire-pulse >/dev/null 2>&1 && command -v wireplumber >/dev/null 2>&1") != 0) {
            m_skip = "pipewire-pulse and wireplumber are not installed (scripts/deps/audio.list): this run needs them";
            return;
        }
    }
    if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0) {
        m_skip = "pulseaudio and pactl are not installed (scripts/deps/audio.list)";
        return;
    }
    char tmpl[] = "/tmp/velorn-pulse-XXXXXX";
    m_dir = mkdtemp(tmpl);
    start();
    // The server's socket, as the script wrote it.
    std::ifstream env(m_dir + "/env");
    std::string line;
    if (std::getline(env, line) && line.starts_with("PULSE_SERVER="))
        ::setenv("PULSE_SERVER", line.substr(13).c_str(), 1);
}

PulseServer::~PulseServer() {
    stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

PulseServer& PulseServer::get() {
    static PulseServer server;
    return server;
}

void PulseServer::start() {
    const std::string cmd = std::string(VELORN_SOURCE_DIR) + "/scripts/servers/" + m_script + " start " + m_dir;
    if (std::system(cmd.c_str()) != 0) m_skip = "the sound server did not start (see " + m_dir + ")";
}

void PulseServer::stop() {
    m_events.reset();
    if (m_dir.empty()) return;
    const std::string cmd = std::string(VELORN_SOURCE_DIR) + "/scripts/servers/" + m_script + " stop " + m_dir;
    (void)std::system(cmd.c_str());
}

std::string PulseServer::pactl(const std::string& args) {
    auto out = run_capture("pactl " + args + " 2>&1");
    // A server may apply a new default a moment later (through its session manager): tests go on
    // once it has.
    for (const auto& [set, get] : {std::pair<std::string, std::string>{"set-default-sink ", "get-default-sink"},
                                   {"set-default-source ", "get-default-source"}}) {
        if (!args.starts_with(set)) continue;
        const auto want = args.substr(set.size());
        wait_until([&] { return run_capture("pactl " + get + " 2>&1") == want; });
    }
    return out;
}

std::string PulseServer::load_sink(const std::string& name, const std::string& extra) {
    auto module = pactl("load-module module-null-sink sink_name=" + name + " sink_properties=device.description=" +
                        name + " " + extra);
    // Some servers list the sink a moment after they loaded it.
    wait_until([&] { return ("\n" + pactl("list short sinks")).find("\t" + name + "\t") != std::string::npos; });
    return module;
}

bool PulseServer::wait_until(const std::function<bool()>& done) {
    if (!m_events) {
        auto d = velorn::platform::open_sound_server_devices("velorn-test-events");
        if (!d) return done();
        m_events = std::move(*d);
    }
    return m_events->wait_until(k_wait, done);
}

void PulseServer::unload(const std::string& module) { pactl("unload-module " + module); }

std::string PulseServer::module_of(const std::string& name) {
    const auto modules = pactl("list short modules");
    for (std::size_t at = 0; at < modules.size();) {
        const auto end = modules.find('\n', at);
        const auto line = modules.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("_name=" + name + " ") != std::string::npos) return line.substr(0, line.find('\t'));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

void Recorder::add(std::span<const float> data) {
    {
        std::lock_guard lock(m_mutex);
        m_samples.insert(m_samples.end(), data.begin(), data.end());
    }
    m_cv.notify_all();
}

bool Recorder::wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, k_wait, [&] { return m_samples.size() >= count; });
}

bool Recorder::wait_for_tone(unsigned channels, float hz) {
    const auto deadline = std::chrono::steady_clock::now() + k_wait;
    const std::size_t block = std::size_t{960} * channels;  // one window of channel 0
    std::size_t judged = 0;                                  // samples already judged, whole windows
    std::size_t clean = 0;
    std::vector<float> window;
    for (;;) {
        std::vector<float> fresh;
        {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_until(lock, deadline, [&] { return m_samples.size() >= judged + block; })) return false;
            const std::size_t end = judged + (m_samples.size() - judged) / block * block;
            fresh.assign(m_samples.begin() + static_cast<std::ptrdiff_t>(judged),
                         m_samples.begin() + static_cast<std::ptrdiff_t>(end));
            judged = end;
        }
        for (std::size_t at = 0; at < fresh.size(); at += block) {
            window.clear();
            for (std::size_t i = at; i < at + block; i += channels) window.push_back(fresh[i]);
            if (tone_window_clean(window, hz)) ++clean;
        }
        if (clean >= k_tone_windows) return true;
    }
}

std::vector<float> Recorder::take() {
    std::lock_guard lock(m_mutex);
    return std::move(m_samples);
}

void ErrorSlot::set(const std::string& text) {
    {
        std::lock_guard lock(m_mutex);
        m_texts.push_back(text);
    }
    m_cv.notify_all();
}

bool ErrorSlot::wait() {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, k_wait, [&] { return !m_texts.empty(); });
}

std::string ErrorSlot::text() {
    std::lock_guard lock(m_mutex);
    return m_texts.empty() ? std::string() : m_texts.front();
}

bool has_tone(const std::vector<float>& s, float hz, std::size_t windows) {
    std::size_t clean = 0;
    for (std::size_t at = 0; at + 960 <= s.size(); at += 960)
        if (tone_window_clean(std::span<const float>(s.data() + at, 960), hz)) ++clean;
    return clean >= windows;
}

void PulseFixture::SetUp() {
    if (!server().skip_reason().empty()) GTEST_SKIP() << server().skip_reason();
    auto d = velorn::platform::open_sound_server_devices("velorn-test");
    ASSERT_TRUE(d) << d.error().text();
    devices = std::shared_ptr<velorn::platform::AudioDevices>(std::move(*d));
}

velorn::platform::AudioDevice PulseFixture::sink(const std::string& id) {
    std::optional<velorn::platform::AudioDevice> found;
    (void)devices_see([&] {
        auto list = devices->list_outputs();
        if (list)
            for (const auto& d : *list)
                if (d.id == id) found = d;
        return found.has_value();
    });
    if (found) return *found;
    ADD_FAILURE() << "no sink " << id;
    return {};
}

bool PulseFixture::devices_default_output(const std::string& id) {
    return devices_see([&] {
        auto d = devices->default_output();
        return d && *d && (*d)->id == id;
    });
}

velorn::app::link::audio::PulseModule loaded_module(velorn::platform::AudioRouting& routing, const std::string& name) {
    auto module = routing.module_of(name);
    if (!module || !*module) {
        ADD_FAILURE() << "no module made " << name;
        return {name, {}, std::nullopt};
    }
    return {name, (*module)->args, (*module)->index};
}

}  // namespace link_audio_pulse
