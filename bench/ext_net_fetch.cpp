// net.fetch of a 10 MiB answer from an HTTPS origin inside a network namespace of the benchmark's own
// (no route out; the origin's name in the namespace's hosts file, its CA as the namespace's only
// root), beside `curl` fetching the same URL in the same namespace. The executable sets the namespace
// up, runs itself inside it (`ip netns exec`) and removes it again. Needs root and ip(8).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/src/ext/netproxy/proxy_fetch.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* k_domain = "origin.bench.test";
constexpr const char* k_address = "11.0.0.1";  // counts as public; reachable only inside the namespace
constexpr std::size_t k_bytes = 10 * 1024 * 1024;

std::string skip_reason() {
    const char* s = std::getenv("VELORN_BENCH_NETNS_SKIP");
    return s ? s : "";
}

void ours(benchmark::State& state) {
    if (!skip_reason().empty()) return state.SkipWithError(skip_reason().c_str());
    const std::vector<std::string> hosts = {k_domain};
    for (auto _ : state) {
        velorn::app::ext::FetchRequest r;
        r.url = std::string("https://") + k_domain + "/big";
        auto answer = velorn::app::ext::proxy_fetch(r, hosts);
        if (!answer) return state.SkipWithError(answer.error().message.c_str());
        if ((*answer)["status"] != 200) return state.SkipWithError("status");
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_bytes));
}

void curl(benchmark::State& state) {
    if (!skip_reason().empty()) return state.SkipWithError(skip_reason().c_str());
    for (auto _ : state) {
        if (!velorn::bench::shell_ok(std::string("curl -sf -o /dev/null https://") + k_domain + "/big"))
            return state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_bytes));
}

const bool registered = velorn::bench::register_turns(
    "net_fetch_10mib", ours, {{"curl", curl}},
    [](benchmark::internal::Benchmark* b) { b->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime(); });

int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

int spawn_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("VELORN_BENCH_NETNS")) return run_benchmarks(argc, argv);  // inside the namespace
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]).starts_with("--benchmark_list_tests");
    if (listing) return run_benchmarks(argc, argv);
    if (::geteuid() != 0 || !velorn::bench::shell_ok("command -v ip >/dev/null")) {
        ::setenv("VELORN_BENCH_NETNS_SKIP", "needs root and ip(8) for its network namespace", 1);
        return run_benchmarks(argc, argv);
    }
    const std::string ns = "vlbench-fetch-" + std::to_string(::getpid());
    const fs::path etc = fs::path("/etc/netns") / ns;
    std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    pid_t origin = 0;
    const auto cleanup = [&] {
        if (origin > 0) {
            ::kill(origin, SIGTERM);
            ::waitpid(origin, nullptr, 0);
        }
        velorn::bench::shell_ok("ip netns delete " + ns + " 2>/dev/null");
        std::error_code ec;
        fs::remove_all(etc, ec);
        fs::remove_all(dir, ec);
    };
    bool ok = velorn::bench::shell_ok("ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip -n " + ns +
                                      " addr add " + k_address + "/32 dev lo");
    if (ok) {
        fs::create_directories(etc / "ssl" / "certs");
        std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n" << k_address << " " << k_domain << "\n";
        // The origin: its CA becomes the namespace's root bundle once it is written.
        const std::string script = std::string(VELORN_SOURCE_DIR) + "/bench/support/netns_origin.py";
        const std::string cmd = "exec ip netns exec " + ns + " /usr/bin/python3 -B " + script + " --dir " + dir.string() +
                                " --domain " + k_domain + " --address " + k_address + " --bytes " +
                                std::to_string(k_bytes) + " > " + (dir / "origin.out").string();
        const char* sh[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        ok = posix_spawn(&origin, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh), environ) == 0;
        for (int i = 0; ok && i < 200; ++i) {
            std::ifstream in(dir / "origin.out");
            std::string line;
            if (std::getline(in, line) && line == "ready") break;
            ::usleep(50'000);
            if (i == 199) ok = false;
        }
        if (ok) fs::copy_file(dir / "ca.pem", etc / "ssl" / "certs" / "ca-certificates.crt");
    }
    int rc = 0;
    if (ok) {
        ::setenv("VELORN_BENCH_NETNS", ns.c_str(), 1);
        std::vector<std::string> args = {"ip", "netns", "exec", ns, "/proc/self/exe"};
        args[4] = fs::read_symlink("/proc/self/exe").string();
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        rc = spawn_wait(args);
    } else {
        ::setenv("VELORN_BENCH_NETNS_SKIP", "the namespace or its origin could not be set up", 1);
        rc = run_benchmarks(argc, argv);
    }
    cleanup();
    return rc;
}
