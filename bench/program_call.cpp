// programs.call round trips to a program's bridge: the application's call (the server identified,
// one request line, one reply) over a Unix socket and over HTTP, beside socat writing the same line
// to the same socket and curl posting it to the same port. The program is the tests' fake bridge run
// by a copy of Python in its own install folder. Figures: 50 calls, one after the other; ours also
// reports the median and 95th percentile of one call.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/programs/bridge/bridge_call.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = velorn::app::programs::bridge;
using OJson = nlohmann::ordered_json;
constexpr int k_calls = 50;

struct Program {
    fs::path dir;
    fs::path folder;
    fs::path run;
    pid_t unix_pid = 0, http_pid = 0;
    std::string line;
    std::string token;
    std::uint16_t port = 0;

    Program() {
        char tmpl[] = "/tmp/velorn-bench-bridge-XXXXXX";
        dir = ::mkdtemp(tmpl);
        folder = dir / "prog";
        run = dir / "run";
        fs::create_directories(folder);
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        fs::copy_file(fs::canonical("/usr/bin/python3"), folder / "python");
        fs::copy_file(fs::path(VELORN_SOURCE_DIR) / "tests/program_bridge/fake_bridge.py", folder / "fake_bridge.py");
        unix_pid = start({"--unix", (run / "app.sock").string()});
        http_pid = start({"--port-file", (run / "app.json").string(), "--handshake", "file"});
        for (int i = 0; i < 400 && !(fs::exists(run / "app.sock") && fs::exists(run / "app.json")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const auto pf = nlohmann::json::parse(std::ifstream(run / "app.json"));
        port = pf["port"].get<std::uint16_t>();
        token = pf["token"].get<std::string>();
        line = *pb::bridge_request_msg(1, "list", OJson{{"q", "bench"}});
        std::ofstream(dir / "line") << line;
    }
    ~Program() {
        for (pid_t p : {unix_pid, http_pid})
            if (p > 0) ::kill(p, SIGTERM);
        fs::remove_all(dir);
    }
    pid_t start(std::vector<std::string> args) {
        std::vector<std::string> all{(folder / "python").string(), (folder / "fake_bridge.py").string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
        return pid;
    }
    pb::BridgeCallee callee() const {
        pb::BridgeCallee c;
        c.program_id = "acme.bench";
        c.install_folder = fs::canonical(folder);
        c.run_dir = fs::canonical(run);
        return c;
    }
};

Program& program() {
    static Program p;
    return p;
}

pb::BridgeDescriptor descriptor(bool http) {
    pb::BridgeDescriptor d;
    d.methods = {{"list", 600, true, false}};
    if (http) d.endpoint = pb::HttpBridge{std::nullopt, "app.json", false};
    else d.endpoint = pb::UnixSocketPath{pb::UnixSocketPath::Kind::Runtime, "app.sock"};
    d.background = http;
    return d;
}

void ours(benchmark::State& state, bool http) {
    auto& p = program();
    const auto d = descriptor(http);
    const auto callee = p.callee();
    std::vector<double> each;
    for (auto _ : state) {
        for (int i = 0; i < k_calls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = pb::bridge_call(std::chrono::seconds(5), d, callee, p.line, 1);
            each.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            if (!r) {
                state.SkipWithError(r.error().message.c_str());
                return;
            }
        }
    }
    std::sort(each.begin(), each.end());
    state.counters["p50_us"] = each[each.size() / 2];
    state.counters["p95_us"] = each[each.size() * 95 / 100];
}

void reference(benchmark::State& state, const std::string& one) {
    const auto cmd = fmt::format("for i in $(seq {}); do {} >/dev/null || exit 1; done", k_calls, one);
    for (auto _ : state)
        if (!velorn::bench::shell_ok(cmd)) state.SkipWithError("reference failed");
}

void set_up(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(2); }

[[maybe_unused]] const bool k_unix = velorn::bench::register_turns(
    "program_call_unix", [](benchmark::State& s) { ours(s, false); },
    {{"socat", [](benchmark::State& s) {
          auto& p = program();
          reference(s, fmt::format("socat -t5 - UNIX-CONNECT:{} < {}", (p.run / "app.sock").string(), (p.dir / "line").string()));
      }}},
    set_up);

[[maybe_unused]] const bool k_http = velorn::bench::register_turns(
    "program_call_http", [](benchmark::State& s) { ours(s, true); },
    {{"curl", [](benchmark::State& s) {
          auto& p = program();
          reference(s, fmt::format("curl -sf --noproxy '*' -H 'Authorization: Bearer {}' -H 'Content-Type: application/json' "
                                   "--data-binary @{} http://127.0.0.1:{}/.well-known/velorn-bridge",
                                   p.token, (p.dir / "line").string(), p.port));
      }}},
    set_up);

}  // namespace

BENCHMARK_MAIN();
