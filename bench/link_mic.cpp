// The microphone sent to a peer's virtual microphone on one machine: a tone burst played into a null
// sink whose loopback is the sending side's microphone, captured (10 ms mono frames), encoded once
// (Opus voice, 48 kbit/s) for the targets, decoded and played into the virtual microphone, and
// recorded from its input; beside an ffmpeg that captures the same loopback, encodes it with libopus
// at 48 kbit/s mono and sends it as RTP on loopback to an ffmpeg that plays it into a second null sink,
// whose loopback is recorded the same way, on the same private sound server in the same run. Each side
// runs as its own processes, measured from outside: the figure is their CPU per second of audio (ms),
// with the burst latency (p50/p99) as counters. A second case compares three targets with one.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/link/mic/capture.hpp"
#include "app/src/link/mic/controller.hpp"
#include "app/src/link/mic/stream.hpp"
#include "app/src/link/mic/vmic.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ma = velorn::app::link::media::audio;
namespace mic = velorn::app::link::mic;
namespace ls = velorn::core::link::session;
using velorn::platform::AudioDevice;
using velorn::platform::AudioDevices;
using velorn::platform::SampleFormat;
using Clock = std::chrono::steady_clock;

constexpr const char* k_src = "lm_bench_src";
constexpr const char* k_dst = "lm_bench_dst";
// Inputs on the two sinks' loopbacks: a loopback itself counts as no microphone.
constexpr const char* k_mic = "lm_bench_mic";
constexpr const char* k_dst_in = "lm_bench_dst_in";
constexpr double k_audio_seconds = 8.0;
constexpr int k_burst_every = 14400;  // 300 ms at 48 kHz
constexpr int k_burst_len = 1440;     // 30 ms of 1 kHz
constexpr int k_rtp_port = 47610;

std::optional<AudioDevice> mic_bench_device(AudioDevices& d, const std::string& id, bool input) {
    auto list = input ? d.list_inputs() : d.list_outputs();
    if (list)
        for (const auto& o : *list)
            if (o.id == id) return o;
    return std::nullopt;
}

// Target 0's channel ends in the serving side's decoder; the others only carry the bytes away.
class LoopSink final : public ls::ChannelSink {
  public:
    explicit LoopSink(std::shared_ptr<mic::MicRx> rx) : m_rx(std::move(rx)) {}
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec,
                                                    std::span<const std::uint8_t> body) override {
        if (m_rx) mic::mic_rx_message(*m_rx, body, codec);
        bytes += body.size();
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    std::size_t bytes = 0;

  private:
    std::shared_ptr<mic::MicRx> m_rx;
};

// Our side in a process of its own: capture, fan-out to `targets`, decode, virtual microphone, until
// SIGTERM, which undoes the virtual microphone.
int mic_bench_pipeline(int targets, const std::string& folder) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // every thread made below inherits it
    auto d = velorn::platform::open_sound_server_devices("velorn-bench-mic");
    auto r = velorn::platform::open_sound_server_routing("velorn-bench-mic");
    if (!d || !r) return 3;
    std::shared_ptr<AudioDevices> devices(std::move(*d));
    std::shared_ptr<velorn::platform::AudioRouting> routing(std::move(*r));
    auto rx = std::make_shared<mic::MicRx>();
    mic::VirtualMic vmic(folder, devices, routing);
    auto feed = vmic.start("bench");
    if (!feed) return 4;
    mic::mic_rx_attach(*rx, *feed);
    mic::MicDeps deps;
    deps.folder = folder;
    auto ctl = mic::mic_settings_load(std::move(deps));
    for (int t = 0; t < targets; ++t) {
        mic::MicTargetEntry e;
        e.state = mic::ShareState::Live;
        e.sink = std::make_shared<LoopSink>(t == 0 ? rx : nullptr);
        e.channel = static_cast<std::uint8_t>(t + 1);
        ctl->m_targets.emplace(t + 1, std::move(e));
    }
    auto frames = std::make_shared<ma::FrameQueue>(32);
    // As the application does: the input that was the default before the virtual microphone.
    auto capture = mic::mic_capture_start(devices, frames, {mic::vmic_is_ours, mic::vmic_replaced_default});
    auto encoder = ma::opus_encoder_new(ma::AudioKind::Voice);
    if (!capture || !encoder) return 5;
    std::atomic<bool> stop{false};
    std::thread send([&] {
        while (!stop.load())
            if (auto f = frames->recv_for(std::chrono::milliseconds(100)))
                (void)mic::mic_fanout_frame(*ctl, *encoder, *f);
    });
    int sig = 0;
    sigwait(&term, &sig);
    stop = true;
    send.join();
    capture->reset();
    vmic.stop();
    return 0;
}

// Burst onsets seen on one mono recording, on the steady clock.
class OnsetRecorder {
  public:
    void on_data(std::span<const float> b) {
        const auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (std::fabs(b[i]) > 0.05f) {
                if (m_quiet >= 4800)
                    m_onsets.push_back(now - std::chrono::microseconds((b.size() - i) * 1'000'000 / 48'000));
                m_quiet = 0;
            } else {
                ++m_quiet;
            }
        }
        m_cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_onsets.clear();
    }
    std::vector<Clock::time_point> onsets() {
        std::lock_guard lock(m_mutex);
        return m_onsets;
    }
    bool wait_onset(std::chrono::seconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return !m_onsets.empty(); });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Clock::time_point> m_onsets;
    std::size_t m_quiet = 0;
};

struct BurstSource {
    std::atomic<bool> on{false};
    std::uint64_t frame = 0;
    void fill(std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); ++i, ++frame) {
            const auto at = static_cast<int>(frame % k_burst_every);
            b[i] = on.load() && at < k_burst_len
                       ? 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * float(at) / 48000.0f)
                       : 0.0f;
        }
    }
};

// CPU (user and system) of every process in the group, in seconds.
double mic_bench_group_cpu(pid_t group) {
    double ticks = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (rest >> field && f.size() < 13) f.push_back(field);
        if (f.size() < 13 || std::stol(f[2]) != group) continue;
        ticks += std::stod(f[11]) + std::stod(f[12]);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct MicBench {
    std::string error;
    std::string state;
    std::string self;
    std::shared_ptr<AudioDevices> devices;
    std::unique_ptr<velorn::platform::AudioStream> injector, rec_src;
    BurstSource bursts;
    OnsetRecorder src_onsets, dst_onsets;

    MicBench() {
        self = fs::read_symlink("/proc/self/exe");
        char tmpl[] = "/tmp/velorn-bench-mic-XXXXXX";
        state = ::mkdtemp(tmpl);
        if (!velorn::bench::shell_ok("command -v ffmpeg >/dev/null")) {
            error = "ffmpeg is not installed (scripts/deps/audio.list)";
            return;
        }
        if (!velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/pulse start " +
                                     state)) {
            error = "the sound server did not start";
            return;
        }
        ::setenv("PULSE_SERVER", ("unix:" + state + "/native").c_str(), 1);
        for (const char* sink : {k_src, k_dst})
            velorn::bench::shell_ok(std::string("pactl load-module module-null-sink channels=1 sink_name=") +
                                    sink + " >/dev/null");
        for (const auto& [in, sink] : {std::pair{k_mic, k_src}, std::pair{k_dst_in, k_dst}})
            velorn::bench::shell_ok(
                std::string("pactl load-module module-remap-source channels=1 source_name=") + in +
                " master=" + sink + ".monitor >/dev/null");
        velorn::bench::shell_ok(std::string("pactl set-default-source ") + k_mic);
        auto opened = velorn::platform::open_sound_server_devices("velorn-bench");
        if (!opened) {
            error = opened.error().text();
            return;
        }
        devices = std::move(*opened);
        const auto src = mic_bench_device(*devices, k_src, false);
        if (!src) {
            error = "the null sinks are missing";
            return;
        }
        const velorn::platform::AudioStreamConfig cfg{1, 48000, SampleFormat::F32};
        auto inj = devices->build_output(*src, cfg, [this](std::span<float> b) { bursts.fill(b); }, {});
        auto rs =
            devices->build_input(*src, cfg, [this](std::span<const float> b) { src_onsets.on_data(b); }, {});
        if (!inj || !rs || !(*inj)->start() || !(*rs)->start()) {
            error = "the measuring streams did not start";
            return;
        }
        injector = std::move(*inj);
        rec_src = std::move(*rs);
    }
    ~MicBench() {
        injector.reset();
        rec_src.reset();
        devices.reset();
        velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/pulse stop " + state);
        std::error_code ec;
        fs::remove_all(state, ec);
    }

    // Runs one side's processes (a group of their own) through a measured stretch of bursts; the side's
    // output is recorded from `dst` (an input, or its name with the spawned pid in place of "{pid}").
    void measure(benchmark::State& s, const std::vector<std::string>& argv, std::string dst) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            s.SkipWithError("the pipeline did not start");
            return;
        }
        if (auto at = dst.find("{pid}"); at != std::string::npos) dst.replace(at, 5, std::to_string(pid));
        // The side's output appears once its processes are up.
        std::unique_ptr<velorn::platform::AudioStream> rec_dst;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!rec_dst && Clock::now() < until) {
            if (auto dev = mic_bench_device(*devices, dst, true)) {
                auto rd =
                    devices->build_input(*dev, {1, 48000, SampleFormat::F32},
                                         [this](std::span<const float> b) { dst_onsets.on_data(b); }, {});
                if (rd && (*rd)->start()) rec_dst = std::move(*rd);
            }
            if (!rec_dst) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        dst_onsets.clear();
        bursts.on = rec_dst != nullptr;
        const bool ready = rec_dst && dst_onsets.wait_onset(std::chrono::seconds(20));
        bursts.on = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        src_onsets.clear();
        dst_onsets.clear();
        const double cpu0 = mic_bench_group_cpu(pid);
        const auto t0 = Clock::now();
        bursts.on = ready;
        std::this_thread::sleep_for(std::chrono::duration<double>(k_audio_seconds));
        const double cpu = mic_bench_group_cpu(pid) - cpu0;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        bursts.on = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rec_dst.reset();
        ::kill(-pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!ready) {
            s.SkipWithError("no burst came through the pipeline");
            return;
        }
        std::vector<double> latency;
        const auto dsts = dst_onsets.onsets();
        for (const auto& at : src_onsets.onsets()) {
            auto it = std::find_if(dsts.begin(), dsts.end(), [&](auto d) { return d > at; });
            if (it != dsts.end() && *it - at < std::chrono::seconds(1))
                latency.push_back(std::chrono::duration<double, std::milli>(*it - at).count());
        }
        if (latency.empty()) {
            s.SkipWithError("no burst was matched");
            return;
        }
        std::sort(latency.begin(), latency.end());
        auto pct = [&](double p) {
            return latency[std::min(latency.size() - 1, std::size_t(p * double(latency.size())))];
        };
        s.SetIterationTime(cpu / seconds);  // reported in ms: CPU ms per second of audio
        s.counters["p50_ms"] = pct(0.50);
        s.counters["p99_ms"] = pct(0.99);
        s.counters["cpu_ms"] = cpu * 1000.0;
        s.counters["bursts"] = static_cast<double>(latency.size());
    }
};

MicBench& mic_bench() {
    static MicBench bench;
    return bench;
}

void mic_bench_ours(benchmark::State& s, int targets) {
    auto& b = mic_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    const std::string folder = b.state + "/ours";
    fs::create_directories(folder);
    for (auto _ : s)
        b.measure(s, {b.self, "--pipeline", std::to_string(targets), folder},
                  std::string(mic::k_vmic_prefix) + "{pid}_in");
}

void mic_bench_ffmpeg(benchmark::State& s) {
    auto& b = mic_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    const std::string sdp = b.state + "/mic.sdp";
    const std::string cmd =
        "rm -f " + sdp + "; ffmpeg -hide_banner -loglevel error -nostdin -f pulse -fragment_size 1920 -i " +
        k_mic +
        " -ac 1 -ar 48000 -c:a libopus -b:a 48k -application voip -frame_duration 10 -f rtp -sdp_file " +
        sdp + " rtp://127.0.0.1:" + std::to_string(k_rtp_port) + " & while [ ! -s " + sdp +
        " ]; do sleep 0.05; done; exec ffmpeg -hide_banner -loglevel error -nostdin -protocol_whitelist "
        "file,udp,rtp "
        "-fflags nobuffer -probesize 32 -analyzeduration 0 -i " +
        sdp + " -f pulse -buffer_duration 20 -device " + k_dst + " lm_bench";
    for (auto _ : s) b.measure(s, {"/bin/sh", "-c", cmd}, k_dst_in);
}

const auto k_setup = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
};
[[maybe_unused]] const bool k_mic_registered = velorn::bench::register_turns(
    "mic_send", [](benchmark::State& s) { mic_bench_ours(s, 1); }, {{"ffmpeg", mic_bench_ffmpeg}}, k_setup);
// Three targets against one: one capture and one encode serve them all.
[[maybe_unused]] const bool k_mic_targets_registered = velorn::bench::register_turns(
    "mic_send_three_targets", [](benchmark::State& s) { mic_bench_ours(s, 3); },
    {{"one_target", [](benchmark::State& s) { mic_bench_ours(s, 1); }}}, k_setup);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--pipeline")
        return mic_bench_pipeline(std::atoi(argv[2]), argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
