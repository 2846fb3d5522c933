// Downloading and uploading one large file (1 GiB by default; VELORN_BENCH_TRANSFER_MB changes it)
// through the stand-in service over TLS on loopback, beside `curl` doing the same against the same
// server: the resumable download into a partial file, the multipart upload streamed from disk, and the
// chunked upload (32 MiB chunks, two at a time, each with its SHA-256) beside curl sending the same
// chunks two at a time with the same headers (the chunk files and their hashes made before the timing:
// ours hashes each chunk inside it). Each case runs its sides in turns; before every run the files of
// the last one are removed and the file system's write-back is waited for, so that no side's run pays
// for the disk writes of the one before it (or of the set-up). Ours syncs the finished download to
// disk and plain curl leaves it in the page cache, so on a disk slower than the network ours waits for
// the disk: the download is also measured beside curl followed by an fsync of its file ("curl+fsync"),
// and both sides download into a folder in memory too (transfer_download_ram, /dev/shm or
// VELORN_BENCH_RAM_DIR), which leaves the disk out. Each run reports its CPU time ("cpu_ms": this
// process for ours, the reference's processes from outside) and the stand-in's ("service_cpu_ms").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/transfer/download/task.hpp"
#include "app/src/pathguard/held_path.hpp"
#include "app/src/transfer/upload/chunked_upload.hpp"
#include "app/src/transfer/upload/multipart_send.hpp"
#include "bench/support/process_cpu.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/transfer/digest.hpp"
#include "core/src/transfer/service_host.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/service_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr const char* k_token = "bench-transfer";
constexpr std::uint64_t k_chunk = 32ull * 1024 * 1024;

class NoWait final : public velorn::core::transfer::Sleeper {
  public:
    asio::awaitable<bool> sleep(std::chrono::milliseconds, velorn::core::net::CancelToken) override {
        co_return true;
    }
};

struct Fixture {
    std::unique_ptr<velorn::test::StandInService> service;
    std::shared_ptr<velorn::core::net::HttpClient> client;
    fs::path dir;
    fs::path ram_dir;  // on a memory file system; empty without one
    fs::path upload_file;
    std::uint64_t bytes = 0;
    std::string curl;  // the common part of every curl command
    std::vector<std::string> chunk_hashes;  // of upload_file's chunks, for the curl side
    pid_t service_pid = 0;
    std::string error;

    Fixture() {
        const char* mb = std::getenv("VELORN_BENCH_TRANSFER_MB");
        bytes = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const char* ram = std::getenv("VELORN_BENCH_RAM_DIR");
        std::string ram_tmpl = (fs::path(ram && *ram ? ram : "/dev/shm") / "velorn-bench-XXXXXX").string();
        if (::mkdtemp(ram_tmpl.data())) ram_dir = ram_tmpl;
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        service_pid = velorn::bench::standin_pid();
        service->add_users({{"token", k_token}, {"userId", 1}});
        // Writing a large file takes the stand-in a while.
        auto store = service->prepare("POST", "/__test/transfer/files");
        store.headers = {"Content-Type: application/json"};
        store.body = nlohmann::json{{"name", "big.bin"}, {"size", bytes}, {"seed", 7}}.dump();
        store.timeout = std::chrono::minutes(10);
        auto put = velorn::test::https_request(store);
        if (!put || put->status != 200) {
            error = "the stand-in could not store the file";
            return;
        }
        upload_file = dir / "upload.bin";
        {
            std::ofstream out(upload_file, std::ios::binary);
            std::mt19937_64 rng(11);
            std::string block(16 * 1024 * 1024, '\0');
            for (auto& c : block) c = static_cast<char>(rng());
            for (std::uint64_t left = bytes; left > 0;) {
                const auto n = std::min<std::uint64_t>(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        velorn::core::net::HttpClientOptions options;
        options.extra_ca_file = service->ca_file();
        options.resolve = {service->curl_resolve_entry()};
        auto made = velorn::core::net::make_http_client(options);
        if (!made) {
            error = made.error().text();
            return;
        }
        client = std::move(*made);
        curl = "curl -sS -f --cacert " + service->ca_file() + " --resolve " + service->curl_resolve_entry() +
               " -H 'Authorization: Bearer " + k_token + "' ";
        if (!velorn::bench::shell_ok("command -v curl >/dev/null")) error = "curl is not installed";
        auto cfg = service->prepare("POST", "/__test/transfer/upload-config");
        cfg.headers = {"Content-Type: application/json"};
        cfg.body = nlohmann::json{{"chunkSize", k_chunk}}.dump();
        if (auto set = velorn::test::https_request(cfg); !set || set->status != 200)
            error = "the stand-in refused the chunk size";
        // The chunks as files of their own for curl, and their hashes.
        if (!velorn::bench::shell_ok("cd " + dir.string() + " && split -b " + std::to_string(k_chunk) +
                                     " -d -a 4 upload.bin chunk."))
            error = "split failed";
        std::ifstream in(upload_file, std::ios::binary);
        std::string piece(k_chunk, '\0');
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
            chunk_hashes.push_back(
                velorn::core::transfer::sha256_hex(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount()))));
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!ram_dir.empty()) fs::remove_all(ram_dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Waits until the file system holding `dir` has written back what is dirty on it.
void settle_disk(const fs::path& dir) {
    velorn::core::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::syncfs(fd.get());
}

// `ours` is true for a run in this process, false for a reference tool's processes. The download goes
// into `into` (the fixture's folder when empty).
template <class Step>
void measure(benchmark::State& state, bool ours, Step step, fs::path into = {}) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    if (into.empty()) into = f.dir;
    double cpu = 0;
    double service_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        for (const char* name : {"dl.bin", "dl.bin.vldl", "dl.bin.vldl.json"}) fs::remove(into / name, ec);
        settle_disk(f.dir);
        const double cpu_start = ours ? velorn::bench::self_cpu_ms() : velorn::bench::children_cpu_ms();
        const double service_start = velorn::bench::process_cpu_ms(f.service_pid);
        state.ResumeTiming();
        if (!step(f)) return state.SkipWithError("transfer failed");
        state.PauseTiming();
        cpu += (ours ? velorn::bench::self_cpu_ms() : velorn::bench::children_cpu_ms()) - cpu_start;
        service_cpu += velorn::bench::process_cpu_ms(f.service_pid) - service_start;
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_ms"] = cpu / n;
    if (f.service_pid > 0) state.counters["service_cpu_ms"] = service_cpu / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void download_ours(benchmark::State& state, const fs::path& into) {
    measure(state, true, [into](Fixture& f) {
        velorn::app::transfer::download::DownloadDeps deps;
        deps.client = f.client;
        deps.service_domain = f.service->domain();
        deps.sleeper = std::make_shared<NoWait>();
        velorn::app::transfer::download::DlArgs args;
        args.id = "bench";
        args.url = f.service->base_url() + "/storage/files/big.bin";
        args.dest = (into / "dl.bin").string();
        args.headers = {{"Authorization", std::string("Bearer ") + k_token}};
        // Held as dl_start holds it: the file's folder open, the file written by the folder's name.
        auto held = velorn::app::pathguard::hold_new_file(fs::canonical(into) / "dl.bin");
        if (!held) return false;
        auto done = velorn::core::ctx::core_spawn(
                        velorn::app::transfer::download::download_task(
                            deps, args, std::make_shared<const velorn::app::pathguard::HeldPath>(std::move(*held)),
                            nullptr))
                        .join();
        return done && *done && (*done)->ok && (*done)->loaded == f.bytes;
    }, into);
}

void download_curl(benchmark::State& state, const fs::path& into, bool then_fsync) {
    measure(state, false, [into, then_fsync](Fixture& f) {
        const std::string file = (into / "dl.bin").string();
        const std::string url = f.service->base_url() + "/storage/files/big.bin";
        return velorn::bench::shell_ok(f.curl + "-o " + file + " " + url + (then_fsync ? " && sync " + file : ""));
    }, into);
}

// The download into the memory folder, or a skipped run without one.
void download_ram(benchmark::State& state, bool ours) {
    const fs::path& into = fixture().ram_dir;
    if (into.empty()) return state.SkipWithError("no folder on a memory file system");
    ours ? download_ours(state, into) : download_curl(state, into, false);
}

void upload_ours(benchmark::State& state) {
    measure(state, true, [](Fixture& f) {
        velorn::app::transfer::upload::UploadDeps deps;
        deps.client = f.client;
        deps.service_domain = f.service->domain();
        velorn::app::transfer::upload::SendJob job;
        job.id = "bench";
        job.url = f.service->base_url() + "/storage/forms";
        job.file_name = "upload.bin";
        job.headers = {{"Authorization", std::string("Bearer ") + k_token}};
        job.path = f.upload_file.string();
        job.size = f.bytes;
        auto done = velorn::core::ctx::core_spawn(
                        velorn::app::transfer::upload::upload_request_send(deps, job, nullptr))
                        .join();
        return done && *done && (*done)->status == 200;
    });
}

void upload_curl(benchmark::State& state) {
    measure(state, false, [](Fixture& f) {
        return velorn::bench::shell_ok(f.curl + "-o /dev/null -F file=@" + f.upload_file.string() + " " +
                                       f.service->base_url() + "/storage/forms");
    });
}

// A new chunked upload on the stand-in: its id, or empty.
std::string start_chunked(Fixture& f) {
    auto init = f.service->prepare("POST", "/storage/uploads");
    init.headers = {"Content-Type: application/json", std::string("Authorization: Bearer ") + k_token};
    init.body = nlohmann::json{{"fileName", "upload.bin"}, {"fileSize", f.bytes}}.dump();
    auto made = velorn::test::https_request(init);
    if (!made || made->status != 200) return {};
    return nlohmann::json::parse(made->body).value("uploadId", "");
}

void chunked_ours(benchmark::State& state) {
    static velorn::test::GrantedPaths access;
    static velorn::app::transfer::upload::MergingIds merging;
    measure(state, true, [](Fixture& f) {
        access.add_root(f.dir);
        velorn::app::transfer::upload::UploadDeps deps;
        deps.client = f.client;
        deps.service_domain = f.service->domain();
        deps.sleeper = std::make_shared<NoWait>();
        deps.clock = &velorn::SystemClock::instance();
        deps.merging = &merging;
        deps.resume_env.cache_dir = f.dir / "cache";
        deps.resume_env.access = &access;
        const std::string domain = f.service->domain();
        deps.resume_env.is_service_host = [domain](std::string_view url) {
            return velorn::core::transfer::is_service_host(url, domain);
        };
        velorn::app::transfer::upload::InitRequest job;
        job.id = "bench";
        job.api_base = f.service->base_url();
        job.file_name = "upload.bin";
        job.headers = {{"Authorization", std::string("Bearer ") + k_token}};
        job.path = f.upload_file.string();
        job.size = f.bytes;
        job.keep = true;
        auto done = velorn::core::ctx::core_spawn(
                        velorn::app::transfer::upload::upload_init(deps, std::move(job), nullptr, nullptr))
                        .join();
        return done && *done && (*done)->status == 200;
    });
}

void chunked_curl(benchmark::State& state) {
    measure(state, false, [](Fixture& f) {
        const std::string id = start_chunked(f);
        if (id.empty()) return false;
        const std::string base = f.service->base_url() + "/storage/uploads/" + id;
        std::ostringstream cmd;
        cmd << "cd " << f.dir.string() << " && " << f.curl << "-o /dev/null -Z --parallel-max 2";
        for (std::size_t i = 0; i < f.chunk_hashes.size(); ++i) {
            if (i > 0) cmd << " --next " << f.curl.substr(5) << "-o /dev/null";
            char name[32];
            std::snprintf(name, sizeof name, "chunk.%04zu", i);
            cmd << " -H 'Content-Type: application/octet-stream' -H 'X-Chunk-SHA256: " << f.chunk_hashes[i] << "' -T "
                << name << " " << base << "/chunks/" << i;
        }
        if (!velorn::bench::shell_ok(cmd.str())) return false;
        return velorn::bench::shell_ok(f.curl + "-o /dev/null -X POST " + base + "/complete");
    });
}

void in_ms(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

[[maybe_unused]] const bool k_chunked =
    velorn::bench::register_turns("transfer_chunked", chunked_ours, {{"curl", chunked_curl}}, in_ms);
[[maybe_unused]] const bool k_download = velorn::bench::register_turns(
    "transfer_download", [](benchmark::State& s) { download_ours(s, fixture().dir); },
    {{"curl", [](benchmark::State& s) { download_curl(s, fixture().dir, false); }},
     {"curl+fsync", [](benchmark::State& s) { download_curl(s, fixture().dir, true); }}},
    in_ms);
[[maybe_unused]] const bool k_download_ram = velorn::bench::register_turns(
    "transfer_download_ram", [](benchmark::State& s) { download_ram(s, true); },
    {{"curl", [](benchmark::State& s) { download_ram(s, false); }}}, in_ms);
[[maybe_unused]] const bool k_upload =
    velorn::bench::register_turns("transfer_upload", upload_ours, {{"curl", upload_curl}}, in_ms);

}  // namespace

BENCHMARK_MAIN();
