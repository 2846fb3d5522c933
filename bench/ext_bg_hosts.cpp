// Extension background hosts: the start of 20 hosts (the SDK and a small entry, until each received
// app.started), the resident memory each idle host adds and the CPU of 20 idle hosts, beside 20
// Debian nodejs processes running the same modules with --jitless in the same run; and a call-heavy
// script in one host beside the same in one `nodejs --jitless`.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ext/background/host.hpp"
#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/lib/app.hpp"
#include "bench/turns.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int k_hosts = 20;
const std::string k_entry = "velorn.on('app.started', () => console.log('bench-ready'));\n";

// Resident memory of a process, in bytes (VmRSS).
double rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

double cpu_seconds(int who) {
    rusage r{};
    ::getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Fixture {
    std::string error;
    std::unique_ptr<velorn::test::StandInService> service;
    std::unique_ptr<velorn::test::AppHarness> harness;
    fs::path dir;
    fs::path node_script;
    int round = 0;

    Fixture() {
        if (::system("command -v nodejs >/dev/null") != 0) {
            error = "nodejs is not installed";
            return;
        }
        dir = fs::temp_directory_path() / ("velorn-bg-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        velorn::core::net::set_service_http_options(
            {.extra_ca_file = service->ca_file(), .resolve = {service->curl_resolve_entry()}});
        if (auto address = velorn::core::net::service_address_from_url(service->base_url()))
            velorn::core::net::set_service_address(*address);
        velorn::test::capture_log();
        harness = std::make_unique<velorn::test::AppHarness>();
        service->add_users(nlohmann::json{{"token", "tok-bench"}, {"userId", 71}});
        const auto session = harness->call(
            "ext_session", OJson{{"token", "tok-bench"}, {"api", service->base_url()}, {"userId", 71}}.dump());
        if (!session.resolved) {
            error = "ext_session refused: " + session.json;
            return;
        }
        // The node side: host functions as plain JavaScript, the same SDK and entry, then app.started.
        node_script = dir / "host.js";
        std::ofstream(node_script)
            << "const keep = setInterval, later = setTimeout;\n"
               "globalThis.__vl_call = () => Promise.resolve('null');\n"
               "globalThis.__vl_sleep = (ms) => new Promise((r) => later(r, ms));\n"
               "globalThis.__vl_log = (s) => process.stdout.write(s + '\\n');\n"
            << velorn::app::ext::ext_bg_sdk_text() << "\n" << k_entry
            << "globalThis.__vl_emit('app.started', 'null');\nkeep(() => {}, 1 << 30);\n";
    }
    ~Fixture() {
        harness.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Puts a background extension whose entry is `entry` (listening for app.started) into the registry.
    void put_background(const std::string& id, const std::string& entry) {
        const auto pkg = dir / "packages" / id / "1.0.0";
        fs::create_directories(pkg);
        std::ofstream(pkg / "bg.js") << entry;
        OJson m = {{"id", id}, {"version", "1.0.0"}, {"name", "Bench"}, {"apiVersion", 1},
                   {"description", {{"tr", "Ölçüm"}}}, {"storeCategory", "productivity"}, {"icon", "icon.svg"},
                   {"entry", {{"background", "bg.js"}}},
                   {"permissions", OJson::array({{{"reason", {{"tr", "Gerekli"}}}, {"background", true}}})},
                   {"triggers", OJson::array({{{"event", "app.started"}}})}};
        velorn::app::ext::InstallEntry rec;
        rec.id = id;
        rec.version = "1.0.0";
        if (auto man = velorn::core::ext::manifest_load(m.dump())) rec.manifest = std::move(*man);
        rec.grants = OJson{{"background", true}};
        rec.start_on_launch = true;
        rec.package_dir = pkg;
        auto state = harness->app().states().get<velorn::app::ext::ExtState>();
        std::lock_guard lock(state->mutex);
        state->registry[rec.id] = rec;
    }

    // Installs 20 background extensions of this round and starts their hosts.
    void start_hosts() {
        ++round;
        for (int i = 0; i < k_hosts; ++i) put_background("acme.bench" + std::to_string(round) + "x" + std::to_string(i), k_entry);
        velorn::app::ext::ext_bg_reconcile(harness->app());
    }
    void stop_hosts() {
        auto state = harness->app().states().get<velorn::app::ext::ExtState>();
        {
            std::lock_guard lock(state->mutex);
            state->registry.clear();
        }
        velorn::app::ext::ext_bg_reconcile(harness->app());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void hosts_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        const auto before_ready = velorn::test::count_in(velorn::test::logged_text(), "] bench-ready");
        const double rss0 = rss_bytes(0);
        const auto t0 = Clock::now();
        f.start_hosts();
        const bool ok = wait_until([&] {
            return velorn::test::count_in(velorn::test::logged_text(), "] bench-ready") >= before_ready + k_hosts;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        const double cpu0 = cpu_seconds(RUSAGE_SELF);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["idle_cpu_share"] = (cpu_seconds(RUSAGE_SELF) - cpu0) / 2.0;
        state.counters["rss_per_host_kib"] = (rss_bytes(0) - rss0) / k_hosts / 1024.0;
        f.stop_hosts();
        if (!ok) return state.SkipWithError("not every host received app.started");
    }
}

void hosts_node(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        std::vector<pid_t> pids;
        std::vector<int> outs;
        const auto t0 = Clock::now();
        for (int i = 0; i < k_hosts; ++i) {
            int fds[2];
            if (::pipe(fds) != 0) return state.SkipWithError("no pipe");
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
            posix_spawn_file_actions_addclose(&fa, fds[0]);
            const std::string script = f.node_script.string();
            const char* argv[] = {"/usr/bin/nodejs", "--jitless", script.c_str(), nullptr};
            pid_t pid = 0;
            const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
            posix_spawn_file_actions_destroy(&fa);
            ::close(fds[1]);
            if (rc != 0) return state.SkipWithError("nodejs did not start");
            pids.push_back(pid);
            outs.push_back(fds[0]);
        }
        // Each prints the entry's line once app.started reached it.
        bool ok = true;
        for (int fd : outs) {
            std::string got;
            char buf[256];
            while (got.find("bench-ready") == std::string::npos) {
                const auto n = ::read(fd, buf, sizeof buf);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        double rss = 0;
        for (pid_t p : pids) rss += rss_bytes(p);
        state.counters["rss_per_host_kib"] = rss / k_hosts / 1024.0;
        for (pid_t p : pids) ::kill(p, SIGTERM);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
        for (int fd : outs) ::close(fd);
        if (!ok) return state.SkipWithError("a node process ended early");
    }
}

// A call-heavy script: small functions called in a loop, objects made and read, strings joined, a
// closure per step; the script times itself and logs the milliseconds, in one host and in one node
// process running the same SDK.
const std::string k_calls_entry = R"js(
const point = (x, y) => ({ x, y });
const add = (a, b) => point(a.x + b.x, a.y + b.y);
function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
velorn.on('app.started', () => {
  const t0 = Date.now();
  let acc = point(0, 0), text = '', sum = 0;
  for (let i = 0; i < 300000; i++) {
    acc = add(acc, point(i & 7, 1));
    const f = (k) => k * 2 + i;
    sum += f(i & 15);
    if ((i & 1023) === 0) text = text.slice(-64) + String(i);
  }
  sum += fib(24);
  console.log('bench-calls ' + (Date.now() - t0) + ' ' + (acc.x + acc.y + sum + text.length));
});
)js";

// The milliseconds the script said it took, from a "bench-calls <ms> <check>" line in `text`.
std::optional<double> calls_ms(const std::string& text, std::size_t from = 0) {
    const auto at = text.find("bench-calls ", from);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(text.substr(at + 12));
}

void calls_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        const std::size_t mark = velorn::test::logged_text().size();
        ++f.round;
        f.put_background("acme.benchcalls" + std::to_string(f.round), k_calls_entry);
        velorn::app::ext::ext_bg_reconcile(f.harness->app());
        std::optional<double> ms;
        wait_until([&] { return bool(ms = calls_ms(velorn::test::logged_text(), mark)); }, std::chrono::seconds(120));
        f.stop_hosts();
        if (!ms) return state.SkipWithError("the script did not finish");
        state.SetIterationTime(*ms / 1000.0);
    }
}

void calls_node(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const auto script = f.dir / "calls.js";
    std::ofstream(script) << "const later = setTimeout;\n"
                             "globalThis.__vl_call = () => Promise.resolve('null');\n"
                             "globalThis.__vl_sleep = (ms) => new Promise((r) => later(r, ms));\n"
                             "globalThis.__vl_log = (s) => process.stdout.write(s + '\\n');\n"
                          << velorn::app::ext::ext_bg_sdk_text() << "\n" << k_calls_entry
                          << "globalThis.__vl_emit('app.started', 'null');\n";
    for (auto _ : state) {
        const std::string cmd = "/usr/bin/nodejs --jitless " + script.string();
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return state.SkipWithError("nodejs did not start");
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
        const auto ms = calls_ms(out);
        if (!ms) return state.SkipWithError("node did not finish the script");
        state.SetIterationTime(*ms / 1000.0);
    }
}

const bool calls_registered = velorn::bench::register_turns(
    "ext_bg_calls", calls_ours, {{"nodejs-jitless", calls_node}},
    [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); });

const bool registered = velorn::bench::register_turns(
    "ext_bg_20_hosts", hosts_ours, {{"nodejs-jitless", hosts_node}},
    [](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond); });

}  // namespace

BENCHMARK_MAIN();
