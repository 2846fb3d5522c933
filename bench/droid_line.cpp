// Phone line set-up on loopback against the scripted phone of the tests (tests/link/droid/droid_phone.py):
// connect, the preludes both ways, the bound Noise KK handshake and the wire session started, as one
// attempt of the phone companion; beside full TLS 1.3 set-ups of `openssl s_time -new` to an
// `openssl s_server` on the same loopback (a set-up is a new TCP connection and a whole handshake
// with no session reuse). Time per set-up in ms; the goal is at most 1.5 times the reference.

#include <benchmark/benchmark.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/src/link/droid/line.hpp"
#include "app/src/link/droid/state.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace droid = velorn::app::link::droid;
namespace noise = velorn::core::link::noise;
using velorn::Result;
using velorn::core::ctx::Key32;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t k_own = 42, k_phone = 7;

std::string bench_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[3];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

Key32 bench_key(std::span<const std::uint8_t> k) {
    Key32 out{};
    std::copy(k.begin(), k.end(), out.begin());
    return out;
}

// The scripted phone and a companion state that dials it.
struct PhoneSide {
    noise::KeyPair computer = noise::KeyPair::generate();
    noise::KeyPair phone = noise::KeyPair::generate();
    std::unique_ptr<velorn::test::ChildProcess> process;
    std::shared_ptr<velorn::core::link::session::LinkState> registry = std::make_shared<velorn::core::link::session::LinkState>();
    std::shared_ptr<droid::DroidState> state;
    droid::DroidDevice device;

    bool start() {
        const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/link/droid/droid_phone.py";
        auto child = velorn::test::ChildProcess::spawn(
            {"/usr/bin/python3", script, "ok", std::to_string(k_phone), bench_hex(phone.secret.bytes()), bench_hex(computer.public_key)});
        if (!child) return false;
        process = std::move(*child);
        auto line = process->read_line(std::chrono::seconds(20));
        if (!line || !line->starts_with("listening ")) return false;
        device.name = "bench";
        device.device_id = k_phone;
        device.has_key = device.lan = true;
        device.public_key = bench_key(phone.public_key);
        device.addrs = {{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(line->substr(10)))}};
        droid::DroidEnv env;
        env.own_device_id = [] { return Result<std::int64_t>(k_own); };
        env.identity_secret = [this](std::int64_t) { return Result<Key32>(bench_key(computer.secret.bytes())); };
        env.registry = registry;
        state = std::make_shared<droid::DroidState>(velorn::core::ctx::core_runtime_handle(), std::move(env));
        return true;
    }
};

void droid_line_ours(benchmark::State& s) {
    PhoneSide side;
    if (!side.start()) {
        s.SkipWithError("the scripted phone did not start (python3-cryptography missing?)");
        return;
    }
    for (auto _ : s) {
        const auto t0 = Clock::now();
        (void)velorn::core::ctx::core_spawn(droid::droid_lan_connect(side.state, side.device)).join();
        const auto t1 = Clock::now();
        auto link = side.registry->live(k_phone);
        if (!link) {
            s.SkipWithError("the line did not come up");
            return;
        }
        (void)velorn::core::ctx::core_spawn(link->close(velorn::core::link::session::CloseCause::local())).join();
        // The phone takes the next connection once it has seen this one end.
        while (auto line = side.process->read_line(std::chrono::seconds(20)))
            if (*line == "closed") break;
        s.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

// openssl s_time -new for 1 s: the wall time of the run over the set-ups it made.
void droid_line_ref_openssl(benchmark::State& s) {
    const auto dir = std::filesystem::temp_directory_path() / ("velorn-bench-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    if (!velorn::bench::shell_ok("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                                 "/k.pem -out " + d + "/c.pem -days 1 -subj /CN=localhost >/dev/null 2>&1")) {
        s.SkipWithError("openssl req failed");
        return;
    }
    const int port = 20000 + getpid() % 20000;
    velorn::bench::shell_ok("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + d + "/c.pem -key " + d +
                            "/k.pem -tls1_3 -quiet >/dev/null 2>&1 & echo $! > " + d + "/pid");
    // Ready once it answers one set-up.
    for (int i = 0; i < 100 && !velorn::bench::shell_ok("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                                        " </dev/null >/dev/null 2>&1");
         ++i) {
    }
    const std::regex count("([0-9]+) connections in");
    for (auto _ : s) {
        const auto t0 = Clock::now();
        const bool ran = velorn::bench::shell_ok("openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                                 " -new -time 1 > " + d + "/out.txt 2>&1");
        const auto t1 = Clock::now();
        std::ifstream in(d + "/out.txt");
        std::stringstream text;
        text << in.rdbuf();
        const std::string out = text.str();
        std::smatch m;
        if (!ran || !std::regex_search(out, m, count) || std::stol(m[1]) == 0) {
            s.SkipWithError("openssl s_time failed");
            break;
        }
        s.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(std::stol(m[1])));
    }
    velorn::bench::shell_ok("kill $(cat " + d + "/pid) 2>/dev/null");
    std::filesystem::remove_all(dir);
}

void droid_setup(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10); }

}  // namespace

[[maybe_unused]] const bool k_droid = velorn::bench::register_turns("droid_line_setup", droid_line_ours,
                                                                    {{"openssl_s_time", droid_line_ref_openssl}}, droid_setup);

BENCHMARK_MAIN();
