// Mouth to ear in a voice room: a tone burst written into one sound server's microphone pipe, through
// one client, the stand-in's relay and a second client, until it comes out of the other sound server's
// speaker pipe; p50_ms and p99_ms over the bursts of a run, and the process's CPU (the clients' tasks
// and audio callbacks). The reference carries the same microphone as µ-law, 48 kHz mono, with
// parec --latency-msec=20 through socat over loopback UDP into pacat with the same settings. A second
// case records a one-minute sine (VELORN_VOICE_SINE_SECONDS) on the far side and counts its jumps.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/src/voice/service.hpp"
#include "bench/turns.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/voice_rig.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace voice = velorn::app::voice;

inline constexpr int k_bursts = 20;
inline constexpr std::size_t k_burst_blocks = 5;  // 50 ms of 1 kHz

// The microphone side: silence until a burst is asked for, then the burst; the time its first
// block went into the pipe.
struct Mouth {
    std::mutex mutex;
    bool sine = false;  // a steady 440 Hz instead of bursts
    bool fire = false;
    std::size_t left = 0;
    std::size_t t = 0;
    std::optional<Clock::time_point> sent;

    void block(std::span<float> out) {
        const std::lock_guard lock(mutex);
        if (fire && left == 0) {
            fire = false;
            left = k_burst_blocks;
            sent = Clock::now();
        }
        const double hz = sine ? 440.0 : 1000.0;
        for (auto& s : out) {
            s = (left || sine) ? 0.5f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(t) / 48000.0))
                               : 0.0f;
            ++t;
        }
        if (left) --left;
    }
};

// The speaker side: the time the first loud block after a burst was sent came out.
struct Ear {
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    std::optional<Clock::time_point> heard;
    bool recording = false;
    std::vector<float> recorded;

    void block(std::span<const float> in, Clock::time_point at) {
        const std::lock_guard lock(mutex);
        if (recording) recorded.insert(recorded.end(), in.begin(), in.end());
        if (!armed || heard) return;
        if (std::any_of(in.begin(), in.end(), [](float s) { return std::fabs(s) > 0.1f; })) {
            heard = at;
            cv.notify_all();
        }
    }
};

struct Rig {
    std::unique_ptr<velorn::test::StandInService> service;
    int port = 0;
    Mouth mouth;
    Ear ear;
    std::unique_ptr<voice_rig::VoicePulse> a;
    std::unique_ptr<voice_rig::VoicePulse> b;
    std::unique_ptr<velorn::core::ctx::Runtime> runtime;
    std::unique_ptr<voice::VoiceService> speaker;   // on a
    std::unique_ptr<voice::VoiceService> listener;  // on b
};

// Made on first use; its sound servers and clients end with the process's static objects.
Rig* voice_rig_once() {
    static std::unique_ptr<Rig> rig = []() -> std::unique_ptr<Rig> {
        auto r = std::make_unique<Rig>();
        auto service = velorn::test::StandInService::start();
        if (!service) return nullptr;
        r->service = std::move(*service);
        auto info = r->service->call("GET", "/__test/voice/info");
        if (!info) return nullptr;
        r->port = nlohmann::json::parse(info->body).value("port", 0);
        std::string skip;
        auto* raw = r.get();
        r->a = voice_rig::VoicePulse::start(skip, [raw](std::span<float> s) { raw->mouth.block(s); });
        if (!r->a) return nullptr;
        std::string error;
        r->runtime = velorn::core::ctx::Runtime::start({"voice-bench-rt", 2, 8}, &error);
        auto quiet = [](std::string_view, const nlohmann::ordered_json&) {};
        // Each client opens the sound server PULSE_SERVER names when it first connects.
        r->speaker = std::make_unique<voice::VoiceService>(r->runtime->handle(), quiet, voice::voice_sound_server("bench-a"));
        r->b = voice_rig::VoicePulse::start(
            skip, [](std::span<float> s) { std::fill(s.begin(), s.end(), 0.0f); },
            [raw](std::span<const float> s, Clock::time_point at) { raw->ear.block(s, at); });
        if (!r->b) return nullptr;
        r->listener = std::make_unique<voice::VoiceService>(r->runtime->handle(), quiet, voice::voice_sound_server("bench-b"));
        return r;
    }();
    return rig.get();
}

template <class T>
T bench_wait(std::future<T> f) {
    return f.get();
}

bool voice_connect_both(Rig& r) {
    ::setenv("PULSE_SERVER", r.a->server().c_str(), 1);
    auto a = voice_rig::start(*r.runtime, r.speaker->connect({"127.0.0.1", static_cast<std::uint16_t>(r.port), "k", "s", "ann", "Ann"}));
    if (!bench_wait(std::move(a))) return false;
    ::setenv("PULSE_SERVER", r.b->server().c_str(), 1);
    auto b = voice_rig::start(*r.runtime, r.listener->connect({"127.0.0.1", static_cast<std::uint16_t>(r.port), "k", "s", "ben", "Ben"}));
    if (!bench_wait(std::move(b))) return false;
    auto ja = voice_rig::start(*r.runtime, r.speaker->join("bench", std::nullopt, std::nullopt));
    auto jb = voice_rig::start(*r.runtime, r.listener->join("bench", std::nullopt, std::nullopt));
    return bench_wait(std::move(ja)) && bench_wait(std::move(jb));
}

void voice_disconnect_both(Rig& r) {
    bench_wait(voice_rig::start(*r.runtime, r.speaker->disconnect()));
    bench_wait(voice_rig::start(*r.runtime, r.listener->disconnect()));
}

double cpu_ms_of_process() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Bursts through whatever carries a's microphone to b's speaker now.
void voice_bursts(benchmark::State& state, Rig& r) {
    std::vector<double> samples;
    std::this_thread::sleep_for(500ms);  // the path settles (prebuffers, streams started)
    for (auto _ : state) {
        {
            const std::lock_guard lock(r.ear.mutex);
            r.ear.armed = true;
            r.ear.heard.reset();
        }
        {
            const std::lock_guard lock(r.mouth.mutex);
            r.mouth.sent.reset();
            r.mouth.fire = true;
        }
        std::optional<Clock::time_point> heard;
        {
            std::unique_lock lock(r.ear.mutex);
            r.ear.cv.wait_for(lock, 3s, [&] { return r.ear.heard.has_value(); });
            heard = r.ear.heard;
            r.ear.armed = false;
        }
        std::optional<Clock::time_point> sent;
        {
            const std::lock_guard lock(r.mouth.mutex);
            sent = r.mouth.sent;
        }
        if (!heard || !sent) {
            state.SkipWithError("a burst did not arrive");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(*heard - *sent).count();
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
        std::this_thread::sleep_for(400ms);  // silence between bursts: queues run dry, speaking ends
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

void voice_ours(benchmark::State& state) {
    auto* r = voice_rig_once();
    if (!r) {
        state.SkipWithError("no stand-in or sound server here");
        return;
    }
    if (!voice_connect_both(*r)) {
        state.SkipWithError("the clients did not connect");
        return;
    }
    const double cpu0 = cpu_ms_of_process();
    voice_bursts(state, *r);
    state.counters["cpu_ms"] = cpu_ms_of_process() - cpu0;
    voice_disconnect_both(*r);
}

// parec | socat over loopback UDP | socat | pacat, in a process group of its own.
pid_t voice_spawn_group(const std::string& cmd) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

void voice_stop_group(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The reference path from a's microphone to b's speaker while `body` runs.
void voice_with_reference(benchmark::State& state, const std::function<void(benchmark::State&, Rig&)>& body) {
    auto* r = voice_rig_once();
    if (!r) {
        state.SkipWithError("no stand-in or sound server here");
        return;
    }
    const std::string fmt = " --format=ulaw --rate=48000 --channels=1 --latency-msec=20";
    const int port = 40000 + static_cast<int>(::getpid() % 20000);
    const pid_t ear = voice_spawn_group("socat -u UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1 - | PULSE_SERVER=" +
                                        r->b->server() + " pacat --playback" + fmt);
    const pid_t mouth = voice_spawn_group("PULSE_SERVER=" + r->a->server() + " parec" + fmt +
                                          " | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port));
    body(state, *r);
    voice_stop_group(mouth);
    voice_stop_group(ear);
}

void voice_reference(benchmark::State& state) { voice_with_reference(state, voice_bursts); }

// Jumps between neighbouring samples well beyond the steepest step of a half-scale 440 Hz sine (µ-law's
// coarsest step near half scale included): a gap, a repeated or a skipped stretch.
std::size_t voice_jumps(const std::vector<float>& x) {
    const double slope = 2.0 * M_PI * 440.0 / 48000.0 * 0.5;
    const double limit = 3.0 * slope + 0.04;
    std::size_t jumps = 0;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (std::fabs(static_cast<double>(x[i]) - static_cast<double>(x[i - 1])) > limit) ++jumps;
    return jumps;
}

double voice_sine_seconds() {
    const char* v = std::getenv("VELORN_VOICE_SINE_SECONDS");
    const double s = v && *v ? std::atof(v) : 60.0;
    return s > 1.0 ? s : 60.0;
}

// A steady sine for the recording time, once the path carries it.
void voice_sine(benchmark::State& state, Rig& r) {
    for (auto _ : state) {
        {
            const std::lock_guard lock(r.mouth.mutex);
            r.mouth.sine = true;
        }
        std::this_thread::sleep_for(1s);  // the path fills
        {
            const std::lock_guard lock(r.ear.mutex);
            r.ear.recorded.clear();
            r.ear.recording = true;
        }
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(voice_sine_seconds()));
        std::vector<float> recorded;
        {
            const std::lock_guard lock(r.ear.mutex);
            r.ear.recording = false;
            recorded.swap(r.ear.recorded);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        {
            const std::lock_guard lock(r.mouth.mutex);
            r.mouth.sine = false;
        }
        state.counters["discontinuities"] = static_cast<double>(voice_jumps(recorded));
        if (recorded.size() < 48000) state.SkipWithError("the sine did not arrive");
    }
}

void voice_sine_ours(benchmark::State& state) {
    auto* r = voice_rig_once();
    if (!r) {
        state.SkipWithError("no stand-in or sound server here");
        return;
    }
    if (!voice_connect_both(*r)) {
        state.SkipWithError("the clients did not connect");
        return;
    }
    voice_sine(state, *r);
    voice_disconnect_both(*r);
}

void voice_sine_reference(benchmark::State& state) { voice_with_reference(state, voice_sine); }

const bool registered_sine = velorn::bench::register_turns(
    "voice_sine_minute", voice_sine_ours, {{"parec-socat-pacat", voice_sine_reference}},
    [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); });

const bool registered = velorn::bench::register_turns(
    "voice_mouth_to_ear", voice_ours, {{"parec-socat-pacat", voice_reference}},
    [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(k_bursts)->Unit(benchmark::kMillisecond); });

}  // namespace

BENCHMARK_MAIN();
