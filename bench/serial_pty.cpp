// Serial throughput over a pty pair: 16 MiB written with serial.write and read at the far end, and
// 16 MiB written at the far end and delivered as serial.data events, beside socat relaying the same
// bytes between two ptys in the same run. Also the process's CPU while a port stays open and idle.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/hw/serial.hpp"
#include "bench/turns.hpp"
#include "tests/support/app_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_total = 16u << 20;
constexpr std::size_t k_call = 65536;  // serial.write's most per call
const std::string k_id = "sp_0000000000bench0";

std::vector<std::uint8_t> payload() {
    std::vector<std::uint8_t> b(k_total);
    std::uint32_t x = 2463534242u;
    for (auto& c : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return b;
}

// Reads from `fd` until `want` bytes came; false after 60 s.
bool drain(int fd, std::size_t want) {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (got < want && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return got >= want;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, 1000) <= 0) continue;
        const auto k = ::write(fd, p, n);
        if (k < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (k > 0) p += k, n -= static_cast<std::size_t>(k);
    }
    return true;
}

struct Fixture {
    std::string error;
    std::unique_ptr<velorn::test::AppHarness> harness;
    std::vector<std::uint8_t> data = payload();
    std::vector<OJson> pieces;  // serial.write arguments, 64 KiB each
    int master = -1;
    std::string slave;

    Fixture() {
        if (::system("command -v socat >/dev/null") != 0) {
            error = "socat is not installed";
            return;
        }
        for (std::size_t at = 0; at < k_total; at += k_call)
            pieces.push_back({{"data", velorn::app::ext::hw_base64(std::span(data.data() + at, k_call))}});
        harness = std::make_unique<velorn::test::AppHarness>();
        int s = -1;
        char name[128] = {};
        if (::openpty(&master, &s, name, nullptr, nullptr) != 0) {
            error = "no pty";
            return;
        }
        termios t{};
        ::tcgetattr(master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master, TCSANOW, &t);
        ::close(s);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        slave = name;
        auto st = velorn::app::ext::hw_state(harness->app());
        std::lock_guard lock(st->grants_mutex);
        st->grants[k_id] = {"acme.bench", "page", slave, "Bench", 0, false, velorn::app::ext::HwKind::Serial};
    }
    ~Fixture() {
        harness.reset();
        if (master >= 0) ::close(master);
    }
    velorn::app::ext::DeviceGrant grant() { return *velorn::app::ext::hw_grant_get(harness->app(), k_id); }
    bool open() {
        return bool(velorn::app::ext::serial_call(harness->app(), "open", k_id, grant(), OJson{{"options", {{"baudRate", 4000000}}}}));
    }
    void close() { velorn::app::ext::serial_call(harness->app(), "close", k_id, grant(), OJson::object()); }
    // Base64 bytes delivered so far in serial.data events, from event `from` on.
    std::size_t delivered(std::size_t& from, std::size_t sum) {
        const auto events = harness->shell().emitted_named("ext:hw");
        for (; from < events.size(); ++from) {
            if (events[from].window != "main") continue;
            const auto j = OJson::parse(events[from].payload);
            const auto& d = j["payload"]["data"].get_ref<const std::string&>();
            sum += d.size() / 4 * 3 - (d.ends_with("==") ? 2 : d.ends_with("=") ? 1 : 0);
        }
        return sum;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void write_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        if (!f.open()) return state.SkipWithError("serial.open failed");
        const auto t0 = Clock::now();
        std::thread far([&] { drain(f.master, k_total); });
        for (const auto& args : f.pieces)
            if (!velorn::app::ext::serial_call(f.harness->app(), "write", k_id, f.grant(), args)) break;
        far.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        f.close();
        f.harness->shell().clear_events();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total) * state.iterations());
}

void read_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        f.harness->shell().clear_events();
        if (!f.open()) return state.SkipWithError("serial.open failed");
        const auto t0 = Clock::now();
        std::thread far([&] { write_all(f.master, f.data.data(), f.data.size()); });
        std::size_t from = 0, sum = 0;
        const auto end = t0 + std::chrono::seconds(60);
        while ((sum = f.delivered(from, sum)) < k_total && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        far.join();
        f.close();
        if (sum < k_total) return state.SkipWithError("not every byte arrived");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total) * state.iterations());
}

// socat relaying between two ptys: the bytes go in at one end and are counted at the other.
void socat_ref(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        const fs::path dir = fs::temp_directory_path() / ("velorn-serial-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string a = (dir / "a").string(), b = (dir / "b").string();
        const std::string spec_a = "pty,raw,echo=0,link=" + a, spec_b = "pty,raw,echo=0,link=" + b;
        const char* argv[] = {"/usr/bin/socat", "-b65536", spec_a.c_str(), spec_b.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return state.SkipWithError("socat did not start");
        const auto ready = Clock::now() + std::chrono::seconds(10);
        while ((!fs::exists(a) || !fs::exists(b)) && Clock::now() < ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int in = ::open(a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const int out = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        bool ok = in >= 0 && out >= 0;
        const auto t0 = Clock::now();
        if (ok) {
            std::thread feed([&] { write_all(in, f.data.data(), f.data.size()); });
            ok = drain(out, k_total);
            feed.join();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
        if (!ok) return state.SkipWithError("socat lost bytes");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(k_total) * state.iterations());
}

// CPU seconds per wall second while an open port sees no data (reported, compared with nothing).
void idle_cpu(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        if (!f.open()) return state.SkipWithError("serial.open failed");
        rusage r0{}, r1{};
        ::getrusage(RUSAGE_SELF, &r0);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::getrusage(RUSAGE_SELF, &r1);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        const double cpu = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
        state.counters["cpu_share"] = cpu / wall;
        state.SetIterationTime(wall);
        f.close();
    }
}

const bool registered = [] {
    auto setup = [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); };
    velorn::bench::register_turns("serial_write_16m", write_ours, {{"socat", socat_ref}}, setup);
    velorn::bench::register_turns("serial_read_16m", read_ours, {{"socat", socat_ref}}, setup);
    benchmark::RegisterBenchmark("serial_idle_open_cpu", idle_cpu)->UseManualTime()->Iterations(1);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
