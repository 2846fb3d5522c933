// Cloning a repository whose pack is about 100 MB (VELORN_BENCH_GIT_MB changes it) from the stand-in
// service over TLS on loopback, and pushing a commit of the same size to it, through the application's
// transport beside `git clone` and `git push` of the same URL. Peak memory: the process's for ours
// (it holds nothing else of size), the child's for git.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "app/src/git/op_context.hpp"
#include "app/src/git/progress.hpp"
#include "app/src/git/repo_open.hpp"
#include "app/src/git/repo_ops.hpp"
#include "app/src/git/transport.hpp"
#include "tests/support/service_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace git = velorn::app::git;
constexpr const char* k_token = "bench-git-token";

// Runs a shell command; the peak resident memory of what it ran, in KiB, goes to `peak_kib`. The
// figure comes from GNU time started fresh: a child spawned from this process inherits this process's
// peak at exec, so the child's own rusage would report ours.
bool run(const std::string& cmd, long* peak_kib = nullptr) {
    const fs::path peak_file = fs::temp_directory_path() / ("velorn-bench-peak-" + std::to_string(::getpid()));
    const std::string wrapped =
        peak_kib ? "/usr/bin/time -f %M -o " + peak_file.string() + " /bin/sh -c \"$0\"" : std::string("eval \"$0\"");
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", wrapped.c_str(), cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (peak_kib) {
        std::ifstream in(peak_file);
        long kib = 0;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) kib = std::atol(line.c_str());
        }
        *peak_kib = kib;
        std::error_code ec;
        fs::remove(peak_file, ec);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// This process's peak resident memory since the last `reset_self_peak`, in KiB.
void reset_self_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long self_peak_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void write_random(const fs::path& file, std::uint64_t bytes, unsigned seed) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::string block(4 << 20, '\0');
    for (std::uint64_t left = bytes; left > 0;) {
        for (auto& c : block) c = static_cast<char>(rng());
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

struct Fixture {
    std::unique_ptr<velorn::test::StandInService> service;
    fs::path dir;
    fs::path root;
    std::uint64_t bytes = 0;
    std::string git;  // git with the stand-in's CA, name and token
    std::string error;

    Fixture() {
        const char* mb = std::getenv("VELORN_BENCH_GIT_MB");
        bytes = (mb ? std::strtoull(mb, nullptr, 10) : 100) * 1024 * 1024;
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-git-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        if (!run("git --version >/dev/null")) {
            error = "git is not installed";
            return;
        }
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        service->add_users({{"token", k_token}, {"userId", 1}});
        auto r = service->call("GET", "/__test/git/root");
        if (!r) {
            error = "no git area in the stand-in";
            return;
        }
        root = nlohmann::json::parse(r->body)["root"].get<std::string>();
        // The clone source: one commit holding `bytes` of incompressible data.
        const fs::path seed = dir / "seed";
        run("git init -q -b main " + q(seed));
        write_random(seed / "blob.bin", bytes, 5);
        if (!run("git -C " + q(seed) + " add -A && git -C " + q(seed) +
                 " -c user.name=b -c user.email=b@x commit -qm big && git init -q --bare -b main " +
                 q(root / "big.git") + " && git -C " + q(seed) + " push -q " + q(root / "big.git") + " main")) {
            error = "could not make the source repository";
            return;
        }
        git = "GIT_SSL_CAINFO=" + service->ca_file() + " git -c http.curloptResolve=" + service->curl_resolve_entry() +
              " -c 'http.extraHeader=Authorization: Bearer " + k_token + "' ";
        git::git_library_init();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string url(const std::string& name) const { return service->base_url() + "/git/" + name + ".git"; }

    git::GitOpContext context() const {
        git::GitOpContext c;
        c.token = k_token;
        c.client.extra_ca_file = service->ca_file();
        c.client.resolve = {service->curl_resolve_entry()};
        c.domain = "velorn.test";
        return c;
    }

    // A local clone with one new commit of `bytes` on top, whose origin is an empty repository `name`.
    bool prepare_push(const std::string& name, const fs::path& work) {
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::remove_all(root / (name + ".git"), ec);
        if (!run("git init -q --bare -b main " + q(root / (name + ".git")) + " && git init -q -b main " + q(work) +
                 " && git -C " + q(work) + " remote add origin " + url(name)))
            return false;
        write_random(work / "push.bin", bytes, 9);
        return run("git -C " + q(work) + " add -A && git -C " + q(work) + " -c user.name=b -c user.email=b@x commit -qm p");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void finish(benchmark::State& state, const Fixture& f, long peak_kib) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
    state.counters["peak_mb"] = static_cast<double>(peak_kib) / 1024.0;
}

void clone_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.dir / "ours");
        reset_self_peak();
        state.ResumeTiming();
        git::ScopedOpContext scoped(f.context());
        auto flag = std::make_shared<std::atomic<bool>>(false);
        git::ProgressSink sink("bench", flag, {}, velorn::SystemClock::instance());
        if (!git::repo_clone(f.url("big"), f.dir / "ours", std::nullopt, sink)) return state.SkipWithError("clone failed");
    }
    finish(state, f, self_peak_kib());
}

void clone_git(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.dir / "ref");
        state.ResumeTiming();
        if (!run(f.git + "clone -q " + f.url("big") + " " + q(f.dir / "ref"), &peak)) return state.SkipWithError("git clone failed");
    }
    finish(state, f, peak);
}

void push_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.prepare_push("pushed-ours", f.dir / "push-ours")) return state.SkipWithError("could not prepare");
        reset_self_peak();
        state.ResumeTiming();
        git::ScopedOpContext scoped(f.context());
        auto flag = std::make_shared<std::atomic<bool>>(false);
        git::ProgressSink sink("bench", flag, {}, velorn::SystemClock::instance());
        if (!git::repo_push((f.dir / "push-ours").string(), sink)) return state.SkipWithError("push failed");
    }
    finish(state, f, self_peak_kib());
}

void push_git(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.prepare_push("pushed-ref", f.dir / "push-ref")) return state.SkipWithError("could not prepare");
        state.ResumeTiming();
        if (!run(f.git + "-C " + q(f.dir / "push-ref") + " push -q origin main", &peak))
            return state.SkipWithError("git push failed");
    }
    finish(state, f, peak);
}

}  // namespace

BENCHMARK(clone_ours)->Name("git_clone:ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(clone_git)->Name("git_clone:ref:git")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(push_ours)->Name("git_push:ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(push_git)->Name("git_push:ref:git")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
