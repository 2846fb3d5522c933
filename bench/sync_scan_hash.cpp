// The sync engine's change scan over a generated tree (mixed sizes; by default 10,000 files and 1 GiB,
// VELORN_BENCH_SYNC_FILES and VELORN_BENCH_SYNC_MB change that): the first full scan, which walks and
// hashes every file into 4 MiB blocks, beside sha256sum and openssl over the same files; and the
// unchanged rescan, which only compares sizes and times with the index, beside a stat walk with find.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/push_pass.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velorn::core::sync;

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

struct Tree {
    fs::path dir;
    fs::path root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    ScanInput input;

    Tree() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-sync-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        root = dir / "Docs";
        const std::size_t count = env_number("VELORN_BENCH_SYNC_FILES", 10'000);
        const std::uint64_t total = env_number("VELORN_BENCH_SYNC_MB", 1024) * 1024 * 1024;
        // Mixed sizes: mostly small files, a few large ones that carry most of the bytes.
        std::mt19937_64 gen(42);
        std::vector<std::uint64_t> sizes(count);
        std::uint64_t small_total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sizes[i] = (i % 100 == 0) ? 0 : 1 + gen() % (64 * 1024);
            small_total += sizes[i];
        }
        const std::size_t large = (count + 99) / 100;
        const std::uint64_t each_large = total > small_total ? (total - small_total) / large : 1;
        for (std::size_t i = 0; i < count; i += 100) sizes[i] = each_large;
        std::string buf;
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path f = root / ("d" + std::to_string(i % 50)) / ("s" + std::to_string(i % 7)) /
                               ("file-" + std::to_string(i) + ".bin");
            fs::create_directories(f.parent_path());
            buf.resize(sizes[i]);
            for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
                const std::uint64_t r = gen();
                std::memcpy(buf.data() + k, &r, 8);
            }
            std::ofstream(f, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
            files.push_back(f);
            bytes += sizes[i];
        }
        std::ofstream list(dir / "files.list", std::ios::binary);
        for (const auto& f : files) list << f.string() << '\0';
        input.config.device_id = 1;
        input.config.roots = {RootCfg{root.string(), "Docs", "dir", "rw", true, std::nullopt}};
        input.config.mirror_root_error = "none";
    }
    ~Tree() { fs::remove_all(dir); }
};

Tree& tree() {
    static Tree t;
    return t;
}

bool run_shell(const std::string& cmd) {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report(benchmark::State& state, const Tree& t) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.bytes));
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * t.files.size()),
                                                   benchmark::Counter::kIsRate);
}

// The first full scan: nothing in the index, every file walked and hashed.
void sync_hash_ours(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(t.dir / "state");
        auto db = std::move(IndexDb::open(t.dir / "state").value());
        state.ResumeTiming();
        const ScanOutput out = scan_push_targets(t.input, *db);
        if (out.pending.size() != t.files.size()) state.SkipWithError("the scan missed files");
    }
    report(state, t);
}

void sync_hash_ref(benchmark::State& state, const char* tool) {
    Tree& t = tree();
    const std::string cmd = "xargs -0 " + std::string(tool) + " < " + (t.dir / "files.list").string() + " > /dev/null";
    for (auto _ : state) {
        if (!run_shell(cmd)) state.SkipWithError("the reference tool failed");
    }
    report(state, t);
}

// The unchanged rescan: every file's size and time compared with its committed index row.
void sync_rescan_ours(benchmark::State& state) {
    Tree& t = tree();
    fs::remove_all(t.dir / "state");
    auto db = std::move(IndexDb::open(t.dir / "state").value());
    std::int64_t version = 0;
    for (const PendingChange& c : scan_push_targets(t.input, *db).pending) {
        db->index_upsert(c.ns, c.path, FileRow{c.scanned_size, c.scanned_mtime_ms, *c.hash, ++version, std::nullopt}, version);
    }
    for (auto _ : state) {
        if (!scan_push_targets(t.input, *db).pending.empty()) state.SkipWithError("unchanged files were found changed");
    }
    report(state, t);
}

void sync_rescan_ref_find(benchmark::State& state) {
    Tree& t = tree();
    const std::string cmd = "find " + t.root.string() + " -type f -printf '%s %T@ %p\\n' > /dev/null";
    for (auto _ : state) {
        if (!run_shell(cmd)) state.SkipWithError("find failed");
    }
    report(state, t);
}

}  // namespace

BENCHMARK(sync_hash_ours)->Name("sync_hash:ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(sync_hash_ref, sha256sum, "sha256sum")->Name("sync_hash:ref:sha256sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(sync_hash_ref, openssl, "openssl dgst -sha256")->Name("sync_hash:ref:openssl")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sync_rescan_ours)->Name("sync_rescan:ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sync_rescan_ref_find)->Name("sync_rescan:ref:find")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
