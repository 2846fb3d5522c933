// Downloading and uploading one large file (1 GiB by default; VELORN_BENCH_TRANSFER_MB changes it)
// through the stand-in service over TLS on loopback, beside `curl` doing the same against the same
// server: the resumable download into a partial file, and the multipart upload streamed from disk.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "app/src/download/download_task.hpp"
#include "app/src/upload/multipart_send.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/service_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr const char* k_token = "bench-transfer";

bool run(const std::string& cmd) {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
    fs::path upload_file;
    std::uint64_t bytes = 0;
    std::string curl;  // the common part of every curl command
    std::string error;

    Fixture() {
        const char* mb = std::getenv("VELORN_BENCH_TRANSFER_MB");
        bytes = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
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
        if (!run("command -v curl >/dev/null")) error = "curl is not installed";
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Step>
void measure(benchmark::State& state, Step step) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        for (const char* name : {"dl.bin", "dl.bin.vldl", "dl.bin.vldl.json"}) fs::remove(f.dir / name, ec);
        state.ResumeTiming();
        if (!step(f)) return state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void download_ours(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        velorn::app::download::DownloadDeps deps;
        deps.client = f.client;
        deps.service_domain = f.service->domain();
        deps.sleeper = std::make_shared<NoWait>();
        velorn::app::download::DlArgs args;
        args.id = "bench";
        args.url = f.service->base_url() + "/storage/files/big.bin";
        args.dest = (f.dir / "dl.bin").string();
        args.headers = {{"Authorization", std::string("Bearer ") + k_token}};
        auto done = velorn::core::ctx::core_spawn(
                        velorn::app::download::download_task(deps, args, f.dir / "dl.bin", nullptr))
                        .join();
        return done && *done && (*done)->ok && (*done)->loaded == f.bytes;
    });
}

void download_curl(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        return run(f.curl + "-o " + (f.dir / "dl.bin").string() + " " + f.service->base_url() +
                   "/storage/files/big.bin");
    });
}

void upload_ours(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        velorn::app::upload::UploadDeps deps;
        deps.client = f.client;
        deps.service_domain = f.service->domain();
        velorn::app::upload::SendJob job;
        job.id = "bench";
        job.url = f.service->base_url() + "/storage/forms";
        job.file_name = "upload.bin";
        job.headers = {{"Authorization", std::string("Bearer ") + k_token}};
        job.path = f.upload_file.string();
        job.size = f.bytes;
        auto done =
            velorn::core::ctx::core_spawn(velorn::app::upload::upload_request_send(deps, job, nullptr)).join();
        return done && *done && (*done)->status == 200;
    });
}

void upload_curl(benchmark::State& state) {
    measure(state, [](Fixture& f) {
        return run(f.curl + "-o /dev/null -F file=@" + f.upload_file.string() + " " + f.service->base_url() +
                   "/storage/forms");
    });
}

}  // namespace

BENCHMARK(download_ours)->Name("transfer_download:ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(download_curl)->Name("transfer_download:ref:curl")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(upload_ours)->Name("transfer_upload:ours")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(upload_curl)->Name("transfer_upload:ref:curl")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
