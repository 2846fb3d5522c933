// The rig is no service test of its own: only the modules that use it start the stand-in.
#ifndef VELORN_SERVICE_FIXTURE_SOURCE
#define VELORN_SERVICE_FIXTURE_SOURCE
#define VOICE_RIG_FIXTURE_SOURCE
#endif
#include "tests/support/voice_rig.hpp"
#ifdef VOICE_RIG_FIXTURE_SOURCE
#undef VELORN_SERVICE_FIXTURE_SOURCE
#undef VOICE_RIG_FIXTURE_SOURCE
#endif

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/include/audio_devices.hpp"

namespace voice_rig {

namespace {

std::string rig_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

template <class T>
std::future<T> rig_start(const velorn::core::ctx::Runtime& rt, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(rt.handle().io(), std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) {
            promise->set_exception(e);
        } else {
            promise->set_value(std::move(value));
        }
    });
    return future;
}

boost::asio::awaitable<bool> rig_true(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

}  // namespace

std::future<velorn::Result<std::string>> start(const velorn::core::ctx::Runtime& rt,
                                               boost::asio::awaitable<velorn::Result<std::string>> task) {
    return rig_start(rt, std::move(task));
}
std::future<velorn::Result<void>> start(const velorn::core::ctx::Runtime& rt,
                                        boost::asio::awaitable<velorn::Result<void>> task) {
    return rig_start(rt, std::move(task));
}
std::future<bool> start(const velorn::core::ctx::Runtime& rt, boost::asio::awaitable<void> task) {
    auto wrapped = rig_true(std::move(task));
    return rig_start(rt, std::move(wrapped));
}

// The sound server.

std::unique_ptr<VoicePulse> VoicePulse::start(std::string& skip, Microphone microphone, Ear ear) {
    if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0) {
        skip = "pulseaudio and pactl are not installed (scripts/deps/audio.list)";
        return nullptr;
    }
    auto p = std::unique_ptr<VoicePulse>(new VoicePulse());
    char tmpl[] = "/tmp/voice-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
        skip = "no temporary folder";
        return nullptr;
    }
    p->m_dir = tmpl;
    const std::string script = std::string(VELORN_SOURCE_DIR) + "/scripts/servers/pulse";
    if (std::system((script + " start " + p->m_dir + " >/dev/null 2>&1").c_str()) != 0) {
        skip = "the sound server did not start here";
        return nullptr;
    }
    p->m_server = "unix:" + p->m_dir + "/native";
    ::setenv("PULSE_SERVER", p->m_server.c_str(), 1);
    const std::string mic = p->m_dir + "/mic.fifo";
    const std::string spk = p->m_dir + "/spk.fifo";
    p->pactl("load-module module-pipe-source source_name=voice_mic file=" + mic +
             " format=float32le rate=48000 channels=1 source_properties=device.description=voice_mic");
    p->pactl("load-module module-pipe-sink sink_name=voice_spk file=" + spk +
             " format=float32le rate=48000 channels=1 use_system_clock_for_timing=yes"
             " sink_properties=device.description=voice_spk");
    p->pactl("set-default-source voice_mic");
    p->pactl("set-default-sink voice_spk");

    // A sound server killed by a test leaves the pipe without a reader.
    std::signal(SIGPIPE, SIG_IGN);
    if (!microphone) {
        microphone = [t = std::size_t{0}](std::span<float> block) mutable {
            for (auto& s : block)
                s = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(t++) / 48000.0));
        };
    }
    p->m_tone = std::thread([raw = p.get(), mic, microphone = std::move(microphone)] {
        const int fd = ::open(mic.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<float> block(480);
        bool pending = false;
        // A microphone delivers in real time: a 10 ms block every 10 ms.
        auto due = std::chrono::steady_clock::now();
        while (!raw->m_stop) {
            if (!pending) {
                std::this_thread::sleep_until(due);
                due += std::chrono::milliseconds(10);
                microphone(block);
                pending = true;
            }
            // The pipe paces the writer: it is writable once the source has read.
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            if (pfd.revents & (POLLERR | POLLHUP)) break;
            const auto n = ::write(fd, block.data(), block.size() * sizeof(float));
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            pending = false;  // a short write of a pipe this size does not happen below PIPE_BUF multiples
        }
        ::close(fd);
    });
    p->m_ear = std::thread([raw = p.get(), spk, ear = std::move(ear)] {
        const int fd = ::open(spk.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<float> block(4800);
        while (!raw->m_stop) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const auto n = ::read(fd, block.data(), block.size() * sizeof(float));
            if (n == 0) break;  // the sound server is gone
            if (n < 0) continue;
            const auto got = std::span<const float>(block.data(), static_cast<std::size_t>(n) / sizeof(float));
            if (ear) ear(got, std::chrono::steady_clock::now());
            {
                const std::lock_guard lock(raw->m_mutex);
                raw->m_heard.insert(raw->m_heard.end(), block.begin(), block.begin() + n / static_cast<long>(sizeof(float)));
            }
            raw->m_cv.notify_all();
        }
        ::close(fd);
    });
    return p;
}

VoicePulse::~VoicePulse() {
    m_stop = true;
    if (!m_dir.empty()) {
        if (m_tone.joinable()) m_tone.join();
        if (m_ear.joinable()) m_ear.join();
        kill();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

void VoicePulse::kill() {
    const std::string script = std::string(VELORN_SOURCE_DIR) + "/scripts/servers/pulse";
    (void)std::system((script + " stop " + m_dir + " >/dev/null 2>&1").c_str());
}

std::string VoicePulse::pactl(const std::string& args) const {
    return rig_capture("PULSE_SERVER=" + m_server + " pactl " + args + " 2>&1");
}

std::size_t VoicePulse::captures() const {
    const auto out = pactl("list short source-outputs");
    std::size_t n = 0;
    for (std::size_t at = 0; at < out.size();) {
        const auto eol = out.find('\n', at);
        if (eol != at) ++n;
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return out.empty() ? 0 : n;
}

void VoicePulse::add_sink(const std::string& name, const std::string& extra) {
    pactl("load-module module-null-sink sink_name=" + name + " sink_properties=device.description=" + name + " " +
          extra);
}

std::vector<float> VoicePulse::heard() const {
    const std::lock_guard lock(m_mutex);
    return m_heard;
}

bool VoicePulse::wait_heard_loud(std::size_t count, float floor) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] {
        std::size_t loud = 0;
        for (float s : m_heard)
            if (std::fabs(s) > floor) ++loud;
        return loud >= count;
    });
}

// Events.

velorn::app::voice::VoiceEmit VoiceEvents::emitter() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
        {
            const std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(name), nlohmann::json::parse(payload.dump())});
        }
        m_cv.notify_all();
    };
}

std::optional<std::size_t> VoiceEvents::wait(const std::string& name, std::size_t from,
                                             const std::function<bool(const nlohmann::json&)>& pred) {
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> found;
    m_cv.wait_for(lock, std::chrono::seconds(30), [&] {
        for (std::size_t i = from; i < m_events.size(); ++i) {
            if (m_events[i].name == name && (!pred || pred(m_events[i].payload))) {
                found = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<VoiceEvent> VoiceEvents::all() const {
    const std::lock_guard lock(m_mutex);
    return m_events;
}

std::size_t VoiceEvents::size() const {
    const std::lock_guard lock(m_mutex);
    return m_events.size();
}

std::vector<VoiceEvent> VoiceEvents::named(const std::string& name, std::size_t from) const {
    const std::lock_guard lock(m_mutex);
    std::vector<VoiceEvent> out;
    for (std::size_t i = from; i < m_events.size(); ++i)
        if (m_events[i].name == name) out.push_back(m_events[i]);
    return out;
}

// The stand-in.

namespace {
nlohmann::json rig_call(const velorn::test::StandInService& s, const std::string& method, const std::string& path,
                        const std::string& body = {}) {
    auto reply = s.call(method, path, body);
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << method << " " << path << " failed";
        return nullptr;
    }
    return nlohmann::json::parse(reply->body);
}
}  // namespace

int VoiceStandIn::port() const { return rig_call(*service, "GET", "/__test/voice/info").value("port", 0); }

void VoiceStandIn::script(const nlohmann::json& script) const {
    rig_call(*service, "POST", "/__test/voice/script", script.dump());
}

nlohmann::json VoiceStandIn::datagrams(std::size_t since, std::optional<int> type, int wait_ms) const {
    std::string path = "/__test/voice/datagrams?since=" + std::to_string(since) + "&waitMs=" + std::to_string(wait_ms);
    if (type) path += "&type=" + std::to_string(*type);
    return rig_call(*service, "GET", path)["datagrams"];
}

nlohmann::json VoiceStandIn::wait_count(int type, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t since = 0;
    nlohmann::json found = nlohmann::json::array();
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Long polls on the service: each returns as soon as a datagram of that type arrives.
        for (auto& d : datagrams(since, type, 5000)) {
            since = d["seq"].get<std::size_t>() + 1;
            found.push_back(d);
        }
    }
    return found;
}

void VoiceStandIn::send(const nlohmann::json& body) const { rig_call(*service, "POST", "/__test/voice/send", body.dump()); }
void VoiceStandIn::stop() const { rig_call(*service, "POST", "/__test/voice/stop"); }
void VoiceStandIn::start() const { rig_call(*service, "POST", "/__test/voice/start"); }

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string hex(const std::string& bytes) { return hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

// The fixture.

void VoiceClientTest::SetUp() {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string skip;
    pulse = VoicePulse::start(skip);
    if (!pulse) GTEST_SKIP() << skip;
    std::string error;
    runtime = velorn::core::ctx::Runtime::start({"voice-test-rt", 2, 8}, &error);
    ASSERT_TRUE(runtime) << error;
    voice.service = &service();
    timings.auth_wait = std::chrono::milliseconds(1500);
    timings.join_wait = std::chrono::milliseconds(3000);
    timings.level_period = std::chrono::milliseconds(50);
    timings.ping_every = 4;
    client = std::make_unique<velorn::app::voice::VoiceService>(runtime->handle(), events.emitter(),
                                                                velorn::app::voice::voice_sound_server("voice-test"),
                                                                timings);
}

void VoiceClientTest::TearDown() {
    if (client) disconnect();
    client.reset();
    runtime.reset();
    pulse.reset();
}

velorn::app::voice::VoiceConnectArgs VoiceClientTest::args(const std::string& user) const {
    return {"127.0.0.1", static_cast<std::uint16_t>(voice.port()), "key", "very-secret", user, user + " name"};
}

velorn::Result<std::string> VoiceClientTest::connect(const std::string& user) {
    auto f = start(*runtime, client->connect(args(user)));
    return finish(f);
}

velorn::Result<void> VoiceClientTest::join(const std::string& room) {
    auto f = start(*runtime, client->join(room, std::nullopt, std::nullopt));
    return finish(f);
}

void VoiceClientTest::disconnect() {
    auto f = start(*runtime, client->disconnect());
    finish(f);
}

}  // namespace voice_rig
