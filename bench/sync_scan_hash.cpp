// The sync engine over a generated tree (mixed sizes; by default 10,000 files and 1 GiB,
// VELORN_BENCH_SYNC_FILES and VELORN_BENCH_SYNC_MB change that), each case run in turns with its
// references (bench/turns.hpp):
// - sync_hash_1gib: the block and whole-file digests of one large file, beside openssl dgst;
// - sync_hash: the first full scan, which walks and hashes every file into 4 MiB blocks, beside openssl
//   over the same files, one process and as many in parallel as the scan has hashing threads;
// - sync_push: the first full push to the stand-in service (scan, block check, upload, commit), beside
//   curl uploading the same blocks to the same stand-in, one connection, one block after the other;
//   sync_push_small and sync_push_large the same over only small files (VELORN_BENCH_PUSH_SMALL_FILES,
//   4,000) and over one large file (VELORN_BENCH_PUSH_LARGE_MB, 512 MiB);
// - sync_rescan: the unchanged rescan, which only compares sizes and times with the index, beside a
//   stat walk with find.
// Each side also reports its CPU time per run ("cpu_ms": this process for ours, the reference's
// processes from outside) and, for the pushes, the stand-in service's ("service_cpu_ms").

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/process_cpu.hpp"
#include "bench/turns.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/push/pass.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/service_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velorn::core::sync;
using velorn::bench::cpu_ms;
using velorn::bench::process_cpu_ms;
using velorn::bench::self_cpu_ms;
using velorn::bench::standin_pid;

std::size_t env_number(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

struct CurlPlan;

struct Tree {
    fs::path dir;
    std::unique_ptr<CurlPlan> curl_plan;  // the curl reference's upload list, made on first use
    fs::path root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    ScanInput input;

    // `count` files of mixed sizes: mostly small ones (1 byte to 64 KiB), and every hundredth a large
    // one, the large ones carrying the rest of `total` bytes. With no large files: only small ones.
    // One file of `total` bytes when `count` is 1.
    Tree(std::size_t count, std::uint64_t total, bool with_large) {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-sync-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        root = dir / "Docs";
        std::mt19937_64 gen(42);
        std::vector<std::uint64_t> sizes(count);
        std::uint64_t small_total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sizes[i] = (with_large && i % 100 == 0) ? 0 : 1 + gen() % (64 * 1024);
            small_total += sizes[i];
        }
        if (count == 1) {
            sizes[0] = total;
        } else if (with_large) {
            const std::size_t large = (count + 99) / 100;
            const std::uint64_t each_large = total > small_total ? (total - small_total) / large : 1;
            for (std::size_t i = 0; i < count; i += 100) sizes[i] = each_large;
        }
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
    ~Tree();
};

// The mixed tree (VELORN_BENCH_SYNC_FILES, VELORN_BENCH_SYNC_MB).
Tree& tree() {
    static Tree t(env_number("VELORN_BENCH_SYNC_FILES", 10'000), env_number("VELORN_BENCH_SYNC_MB", 1024) * 1024 * 1024, true);
    return t;
}

// Only small files (VELORN_BENCH_PUSH_SMALL_FILES, 4,000 by default).
Tree& small_tree() {
    static Tree t(env_number("VELORN_BENCH_PUSH_SMALL_FILES", 4'000), 0, false);
    return t;
}

// One large file (VELORN_BENCH_PUSH_LARGE_MB, 512 MiB by default).
Tree& large_tree() {
    static Tree t(1, env_number("VELORN_BENCH_PUSH_LARGE_MB", 512) * 1024 * 1024, false);
    return t;
}

// CPU time (user and system) of one side, summed over a case's iterations: this process for ours, the
// reference's processes (the shell and what it ran) for a tool, and the stand-in service for the push
// cases. (The peak memory a spawned process reports starts from this process's, so it is left out.)
struct Usage {
    double cpu_ms = 0;
    double service_cpu_ms = 0;
    double service_requests = 0;  // the stand-in's API requests (its test controls left out)
};

bool run_shell(const std::string& cmd, Usage* usage = nullptr) {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (usage) usage->cpu_ms += cpu_ms(ru);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report(benchmark::State& state, const Tree& t, const Usage& usage = {}) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.bytes));
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * t.files.size()),
                                                   benchmark::Counter::kIsRate);
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    if (usage.cpu_ms > 0) state.counters["cpu_ms"] = usage.cpu_ms / n;
    if (usage.service_cpu_ms > 0) state.counters["service_cpu_ms"] = usage.service_cpu_ms / n;
    if (usage.service_requests > 0) state.counters["service_requests"] = usage.service_requests / n;
}

// The first full scan: nothing in the index, every file walked and hashed.
void sync_hash_ours(benchmark::State& state) {
    Tree& t = tree();
    Usage usage;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(t.dir / "state");
        auto db = std::move(IndexDb::open(t.dir / "state").value());
        state.ResumeTiming();
        const double cpu = self_cpu_ms();
        const ScanOutput out = scan_push_targets(t.input, *db);
        usage.cpu_ms += self_cpu_ms() - cpu;
        if (out.pending.size() != t.files.size()) state.SkipWithError("the scan missed files");
    }
    report(state, t, usage);
}

void sync_hash_ref(benchmark::State& state, const char* tool) {
    Tree& t = tree();
    const std::string cmd = "xargs -0 " + std::string(tool) + " < " + (t.dir / "files.list").string() + " > /dev/null";
    Usage usage;
    for (auto _ : state) {
        if (!run_shell(cmd, &usage)) state.SkipWithError("the reference tool failed");
    }
    report(state, t, usage);
}

// The unchanged rescan: every file's size and time compared with its committed index row.
void sync_rescan_ours(benchmark::State& state) {
    Tree& t = tree();
    fs::remove_all(t.dir / "state");
    auto db = std::move(IndexDb::open(t.dir / "state").value());
    std::int64_t version = 0;
    for (const PendingChange& c : scan_push_targets(t.input, *db).pending) {
        // The file's own time: a scan keeps none for a file written less than a second before it was
        // hashed (the generated tree's last files), which would be hashed again in the first round.
        db->index_upsert(c.ns, c.path, FileRow{c.scanned_size, file_mtime_ms(c.local_path), *c.hash, ++version, std::nullopt},
                         version);
    }
    Usage usage;
    for (auto _ : state) {
        const double cpu = self_cpu_ms();
        if (!scan_push_targets(t.input, *db).pending.empty()) state.SkipWithError("unchanged files were found changed");
        usage.cpu_ms += self_cpu_ms() - cpu;
    }
    report(state, t, usage);
}

void sync_rescan_ref_find(benchmark::State& state) {
    Tree& t = tree();
    const std::string cmd = "find " + t.root.string() + " -type f -printf '%s %T@ %p\\n' > /dev/null";
    Usage usage;
    for (auto _ : state) {
        if (!run_shell(cmd, &usage)) state.SkipWithError("find failed");
    }
    report(state, t, usage);
}

// --- the first full push to the stand-in -----------------------------------------------------------

constexpr std::int64_t k_user = 7;
constexpr const char* k_token = "bench-sync-user";

struct Service {
    std::unique_ptr<velorn::test::StandInService> service;
    std::shared_ptr<velorn::core::net::HttpClient> http;
    std::string error;
    pid_t pid = 0;  // the stand-in's process

    Service() {
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        pid = standin_pid();
        auto client = velorn::core::net::make_http_client(velorn::core::net::HttpClientOptions{
            service->ca_file(), {service->curl_resolve_entry()}, "velorn-bench", 6});
        if (!client) {
            error = client.error().text();
            return;
        }
        http = std::shared_ptr<velorn::core::net::HttpClient>(std::move(*client));
    }

    // The API requests logged since the last reset (fresh_device).
    double api_requests() const {
        const auto log = service->requests();
        return static_cast<double>(std::ranges::count_if(log, [](const nlohmann::json& r) {
            return r.value("path", std::string()).starts_with("/api/");
        }));
    }

    // An empty account with one device whose root is the tree; its id and key, or none.
    std::optional<nlohmann::json> fresh_device(const Tree& t) const {
        service->reset();
        service->add_users(nlohmann::json{{"token", k_token}, {"userId", k_user}});
        const nlohmann::json root{{"localPath", t.root.string()}, {"relPath", "Docs"}, {"kind", "dir"},
                                  {"mode", "rw"}, {"enabled", true}};
        const nlohmann::json body{{"userId", k_user}, {"slug", "bench"}, {"roots", {root}}};
        auto reply = service->call("POST", "/__test/sync/devices", body.dump());
        if (!reply || reply->status != 200) return std::nullopt;
        auto made = nlohmann::json::parse(reply->body, nullptr, false);
        if (!made.is_object()) return std::nullopt;
        return made;
    }
};

Service& service() {
    static Service s;
    return s;
}

void sync_push_ours(benchmark::State& state, Tree& t) {
    Service& s = service();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    Usage usage;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(t.dir / "state");
        const auto device = s.fresh_device(t);
        if (!device) {
            state.SkipWithError("the device could not be registered");
            break;
        }
        SyncState sync(SyncStateOptions{&velorn::SystemClock::instance(), [](std::string_view, const nlohmann::json&) {},
                                        s.http, nullptr, {}, "velorn.test"});
        sync.with([&](SyncRecord& r) {
            r.folder = t.dir / "state";
            r.api_base = s.service->base_url();
            r.session_token = velorn::core::secret_store::SecretText(k_token);
            r.config = t.input.config;
            r.config.device_id = (*device)["id"].get<std::int64_t>();
            r.config.device_key = (*device)["key"].get<std::string>();
        });
        state.ResumeTiming();
        const double cpu = self_cpu_ms();
        const double service_cpu = process_cpu_ms(s.pid);
        auto pushed = sync_push_pass(sync, std::nullopt);
        usage.cpu_ms += self_cpu_ms() - cpu;
        usage.service_cpu_ms += process_cpu_ms(s.pid) - service_cpu;
        if (!pushed) state.SkipWithError(pushed.error().text().c_str());
        state.PauseTiming();
        usage.service_requests += s.api_requests();
        state.ResumeTiming();
    }
    report(state, t, usage);
}

// The same blocks as separate files (a block of a large file cut out of it) and a curl config that
// PUTs each to its name, as the engine uploads them.
struct CurlPlan {
    fs::path config;
    std::string error;

    CurlPlan(const Tree& t, const Service& s) {
        const fs::path cut = t.dir / "blocks";
        fs::create_directories(cut);
        config = t.dir / "curl.conf";
        std::ofstream out(config, std::ios::binary);
        std::size_t n = 0;
        for (const auto& f : t.files) {
            auto hashed = hash_file_blocks(f);
            if (!hashed) {
                error = hashed.error().text();
                return;
            }
            for (std::size_t i = 0; i < hashed->blocks.size(); ++i) {
                fs::path upload = f;
                if (hashed->blocks.size() > 1) {
                    upload = cut / ("block-" + std::to_string(n++));
                    const auto bytes = read_file_block(f, i).value();
                    std::ofstream(upload, std::ios::binary)
                        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                }
                out << "url = \"" << s.service->base_url() << "/api/sync/blocks/" << hashed->blocks[i] << "\"\n"
                    << "upload-file = \"" << upload.string() << "\"\n"
                    << "output = \"/dev/null\"\n";
            }
        }
    }
};

Tree::~Tree() { fs::remove_all(dir); }

void sync_push_ref_curl(benchmark::State& state, Tree& t) {
    Service& s = service();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    if (!t.curl_plan) t.curl_plan = std::make_unique<CurlPlan>(t, s);
    const CurlPlan& plan = *t.curl_plan;
    if (!plan.error.empty()) {
        state.SkipWithError(plan.error.c_str());
        return;
    }
    const std::string cmd = "curl -sS --fail --cacert '" + s.service->ca_file() + "' --resolve '" +
                            s.service->curl_resolve_entry() + "' -H 'Authorization: Bearer " + k_token +
                            "' -H 'Content-Type: application/octet-stream' -K '" + plan.config.string() + "'";
    Usage usage;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = s.fresh_device(t).has_value();
        state.ResumeTiming();
        const double service_cpu = process_cpu_ms(s.pid);
        if (!ready || !run_shell(cmd, &usage)) state.SkipWithError("curl failed");
        usage.service_cpu_ms += process_cpu_ms(s.pid) - service_cpu;
        state.PauseTiming();
        usage.service_requests += s.api_requests();
        state.ResumeTiming();
    }
    report(state, t, usage);
}

// One large file (VELORN_BENCH_ONE_MB, 1 GiB by default): the block and whole-file digests of one file.
struct OneFile {
    fs::path dir;
    fs::path file;
    std::uint64_t bytes = 0;

    OneFile() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-one-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        file = dir / "big.bin";
        bytes = env_number("VELORN_BENCH_ONE_MB", 1024) * 1024 * 1024;
        std::mt19937_64 gen(7);
        std::string buf(8 * 1024 * 1024, '\0');
        std::ofstream out(file, std::ios::binary);
        for (std::uint64_t done = 0; done < bytes; done += buf.size()) {
            for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
                const std::uint64_t r = gen();
                std::memcpy(buf.data() + k, &r, 8);
            }
            out.write(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), bytes - done)));
        }
    }
    ~OneFile() { fs::remove_all(dir); }
};

OneFile& one_file() {
    static OneFile f;
    return f;
}

void one_file_ours(benchmark::State& state) {
    OneFile& f = one_file();
    double cpu = 0;
    for (auto _ : state) {
        const double before = self_cpu_ms();
        auto hashed = hash_file_blocks(f.file);
        cpu += self_cpu_ms() - before;
        if (!hashed) state.SkipWithError("hashing failed");
        benchmark::DoNotOptimize(hashed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
    state.counters["cpu_ms"] = cpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void one_file_ref(benchmark::State& state) {
    OneFile& f = one_file();
    const std::string cmd = "openssl dgst -sha256 " + f.file.string() + " > /dev/null";
    Usage usage;
    for (auto _ : state) {
        if (!run_shell(cmd, &usage)) state.SkipWithError("openssl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
    state.counters["cpu_ms"] = usage.cpu_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }
void once_in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); }
// The parallel reference: as many openssl processes as the scan uses hashing threads.
const std::string k_openssl_parallel = "-P " + std::to_string(k_hash_workers) + " -n 64 openssl dgst -sha256";

[[maybe_unused]] const bool k_one = velorn::bench::register_turns("sync_hash_1gib", one_file_ours, {{"openssl", one_file_ref}}, in_ms);
[[maybe_unused]] const bool k_hash = velorn::bench::register_turns(
    "sync_hash", sync_hash_ours,
    {{"openssl", [](benchmark::State& s) { sync_hash_ref(s, "openssl dgst -sha256"); }},
     {"openssl-parallel", [](benchmark::State& s) { sync_hash_ref(s, k_openssl_parallel.c_str()); }}},
    in_ms);
[[maybe_unused]] const bool k_rescan =
    velorn::bench::register_turns("sync_rescan", sync_rescan_ours, {{"find", sync_rescan_ref_find}}, in_ms);
// The push over each tree, beside curl.
bool register_push(const std::string& name, Tree& (*pick)()) {
    return velorn::bench::register_turns(
        name, [pick](benchmark::State& s) { sync_push_ours(s, pick()); },
        {{"curl", [pick](benchmark::State& s) { sync_push_ref_curl(s, pick()); }}}, once_in_ms);
}
[[maybe_unused]] const bool k_push = register_push("sync_push", tree);
[[maybe_unused]] const bool k_push_small = register_push("sync_push_small", small_tree);
[[maybe_unused]] const bool k_push_large = register_push("sync_push_large", large_tree);

}  // namespace

BENCHMARK_MAIN();
