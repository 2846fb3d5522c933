// System sound shared and played back on one machine: a stereo capture of a null sink's loopback,
// Opus at 128 kbit/s in 10 ms frames, decoded and played into a second null sink through the link
// playback (jitter target of a direct path, 40 ms), beside an ffmpeg that captures and encodes the
// same loopback piped to an ffmpeg that decodes and plays into the same second sink, on the same
// private sound server in the same run. Each side runs as its own processes, measured from outside:
// the figure is their CPU per second of audio (ms), with the tone-burst latency from the first sink's
// loopback to the second's (p50/p99) as counters.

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
#include <vector>

#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/opus.hpp"
#include "app/src/link/media/audio/player.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "platform/include/audio_devices.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace au = velorn::app::link::media::audio;
using velorn::platform::AudioDevice;
using velorn::platform::AudioDevices;
using velorn::platform::SampleFormat;
using Clock = std::chrono::steady_clock;

constexpr const char* k_src = "la_bench_src";
constexpr const char* k_dst = "la_bench_dst";
constexpr double k_audio_seconds = 8.0;
constexpr int k_burst_every = 14400;  // samples at 48 kHz: 300 ms
constexpr int k_burst_len = 1440;     // 30 ms of 1 kHz
constexpr std::uint32_t k_jitter_ms = 40;

std::optional<AudioDevice> audio_bench_output(AudioDevices& d, const std::string& id) {
    auto list = d.list_outputs();
    if (list)
        for (const auto& o : *list)
            if (o.id == id) return o;
    return std::nullopt;
}

// The pipeline process of our side: capture, encode, decode, play until terminated.
int audio_bench_pipeline() {
    auto opened = velorn::platform::open_sound_server_devices("velorn-bench-pipeline");
    if (!opened) return 3;
    std::shared_ptr<AudioDevices> devices(std::move(*opened));
    const auto src = audio_bench_output(*devices, k_src);
    if (!src) return 4;
    auto cfg = devices->default_config(*src);
    if (!cfg) return 5;
    auto frames = std::make_shared<au::FrameQueue>(32);
    auto chain = std::make_shared<au::CaptureChain>(cfg->channels, cfg->rate, 2, frames);
    auto in = devices->build_input(
        *src, *cfg, [chain](std::span<const float> b) { au::capture_on_data(*chain, b); }, {});
    auto enc = au::opus_encoder_new(au::AudioKind::System);
    auto dec = au::opus_decoder_new(au::AudioKind::System);
    if (!in || !enc || !dec) return 6;
    au::AudioPlayer player(devices);
    auto source = au::audio_play_open_source(player, 1, k_jitter_ms, 1.0f, true);
    if (!source || !(*in)->start()) return 7;
    for (;;) {
        auto f = frames->recv_for(std::chrono::milliseconds(500));
        if (!f) continue;
        auto packet = au::opus_encode_frame(*enc, f->samples, f->ts_us);
        if (!packet) return 8;
        au::AudioFrame out{au::opus_decode_packet(*dec, packet->data, false), f->ts_us, 2};
        (void)(*source)->try_send(std::move(out));
    }
}

// Tone-burst onsets seen on one loopback, on the steady clock.
class OnsetRecorder {
public:
    void on_data(std::span<const float> b) {
        const auto now = Clock::now();
        const std::size_t frames = b.size() / 2;
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < frames; ++i) {
            if (std::fabs(b[i * 2]) > 0.05f) {
                if (m_quiet >= 4800)
                    m_onsets.push_back(now - std::chrono::microseconds((frames - i) * 1'000'000 / 48'000));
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

// Plays bursts into the first sink while `on` is set, silence otherwise.
struct BurstSource {
    std::atomic<bool> on{false};
    std::uint64_t frame = 0;
    void fill(std::span<float> b, unsigned channels) {
        for (std::size_t i = 0; i + channels <= b.size(); i += channels, ++frame) {
            const auto at = static_cast<int>(frame % k_burst_every);
            const float v = on.load() && at < k_burst_len
                                ? 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * float(at) / 48000.0f)
                                : 0.0f;
            for (unsigned c = 0; c < channels; ++c) b[i + c] = v;
        }
    }
};

// CPU (user and system) of every process in the group, in seconds.
double audio_bench_group_cpu(pid_t group) {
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

struct AudioBench {
    std::string error;
    std::string state;
    std::string self;
    std::shared_ptr<AudioDevices> devices;
    std::unique_ptr<velorn::platform::AudioStream> injector, rec_src, rec_dst;
    BurstSource bursts;
    OnsetRecorder src_onsets, dst_onsets;

    AudioBench() {
        self = fs::read_symlink("/proc/self/exe");
        char tmpl[] = "/tmp/velorn-bench-audio-XXXXXX";
        state = ::mkdtemp(tmpl);
        if (!velorn::bench::shell_ok("command -v ffmpeg >/dev/null")) {
            error = "ffmpeg is not installed (scripts/deps/audio.list)";
            return;
        }
        if (!velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/pulse start " + state)) {
            error = "the sound server did not start";
            return;
        }
        ::setenv("PULSE_SERVER", ("unix:" + state + "/native").c_str(), 1);
        for (const char* sink : {k_src, k_dst})
            velorn::bench::shell_ok(std::string("pactl load-module module-null-sink sink_name=") + sink + " >/dev/null");
        velorn::bench::shell_ok(std::string("pactl set-default-sink ") + k_dst);
        auto opened = velorn::platform::open_sound_server_devices("velorn-bench");
        if (!opened) {
            error = opened.error().text();
            return;
        }
        devices = std::move(*opened);
        const auto src = audio_bench_output(*devices, k_src);
        const auto dst = audio_bench_output(*devices, k_dst);
        if (!src || !dst) {
            error = "the null sinks are missing";
            return;
        }
        const velorn::platform::AudioStreamConfig cfg{2, 48000, SampleFormat::F32};
        auto inj = devices->build_output(*src, cfg, [this](std::span<float> b) { bursts.fill(b, 2); }, {});
        auto rs = devices->build_input(*src, cfg, [this](std::span<const float> b) { src_onsets.on_data(b); }, {});
        auto rd = devices->build_input(*dst, cfg, [this](std::span<const float> b) { dst_onsets.on_data(b); }, {});
        if (!inj || !rs || !rd || !(*inj)->start() || !(*rs)->start() || !(*rd)->start()) {
            error = "the measuring streams did not start";
            return;
        }
        injector = std::move(*inj);
        rec_src = std::move(*rs);
        rec_dst = std::move(*rd);
    }
    ~AudioBench() {
        injector.reset();
        rec_src.reset();
        rec_dst.reset();
        devices.reset();
        velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/pulse stop " + state);
        std::error_code ec;
        fs::remove_all(state, ec);
    }

    // Runs one side's processes (a group of their own) through a measured stretch of bursts.
    void measure(benchmark::State& s, const std::vector<std::string>& argv) {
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
        // Ready once a burst makes it through.
        dst_onsets.clear();
        bursts.on = true;
        const bool ready = dst_onsets.wait_onset(std::chrono::seconds(20));
        bursts.on = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last burst drain
        src_onsets.clear();
        dst_onsets.clear();
        const double cpu0 = audio_bench_group_cpu(pid);
        const auto t0 = Clock::now();
        bursts.on = ready;
        std::this_thread::sleep_for(std::chrono::duration<double>(k_audio_seconds));
        const double cpu = audio_bench_group_cpu(pid) - cpu0;
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        bursts.on = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(-pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!ready) {
            s.SkipWithError("no burst came through the pipeline");
            return;
        }
        std::vector<double> latency;
        const auto dst = dst_onsets.onsets();
        for (const auto& at : src_onsets.onsets()) {
            auto it = std::find_if(dst.begin(), dst.end(), [&](auto d) { return d > at; });
            if (it != dst.end() && *it - at < std::chrono::seconds(1))
                latency.push_back(std::chrono::duration<double, std::milli>(*it - at).count());
        }
        if (latency.empty()) {
            s.SkipWithError("no burst was matched");
            return;
        }
        std::sort(latency.begin(), latency.end());
        auto pct = [&](double p) { return latency[std::min(latency.size() - 1, std::size_t(p * double(latency.size())))]; };
        s.SetIterationTime(cpu / seconds);  // reported in ms: CPU ms per second of audio
        s.counters["p50_ms"] = pct(0.50);
        s.counters["p99_ms"] = pct(0.99);
        s.counters["cpu_ms"] = cpu * 1000.0;
        s.counters["bursts"] = static_cast<double>(latency.size());
    }
};

AudioBench& audio_bench() {
    static AudioBench bench;
    return bench;
}

void audio_share_ours(benchmark::State& s) {
    auto& b = audio_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    for (auto _ : s) b.measure(s, {b.self, "--pipeline"});
}

void audio_share_ffmpeg(benchmark::State& s) {
    auto& b = audio_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    // The same stream shapes: 20 ms device buffers on both ends, no muxer or probe delay between them.
    const std::string cmd =
        std::string("exec ffmpeg -hide_banner -loglevel error -nostdin -f pulse -fragment_size 3840 -i ") + k_src +
        ".monitor -ac 2 -ar 48000 -c:a libopus -b:a 128k -frame_duration 10 -application lowdelay "
        "-f ogg -page_duration 10000 -flush_packets 1 - | "
        "ffmpeg -hide_banner -loglevel error -nostdin -fflags nobuffer -probesize 32 -analyzeduration 0 -f ogg -i - "
        "-f pulse -buffer_duration 20 " + k_dst;
    for (auto _ : s) b.measure(s, {"/bin/sh", "-c", cmd});
}

[[maybe_unused]] const bool k_audio_registered = velorn::bench::register_turns(
    "audio_share", audio_share_ours, {{"ffmpeg", audio_share_ffmpeg}},
    [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); });

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--pipeline") return audio_bench_pipeline();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
