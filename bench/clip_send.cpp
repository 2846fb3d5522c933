// A 50 MiB file clip sent to the stand-in service (block check, the block uploads, the item) beside
// `curl -T` putting the same bytes to the same stand-in over the same TLS on loopback. Each run sends
// new bytes, so every block travels.

#include "core/src/clipsync/send.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/support/shell.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/service_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* k_token = "bench-clip";
constexpr std::size_t k_bytes = 50ull * 1024 * 1024;

std::vector<std::uint8_t> clip_bench_bytes(std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(k_bytes);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

struct ClipBench {
    std::unique_ptr<velorn::test::StandInService> service;
    std::unique_ptr<velorn::core::sync::SyncState> state;
    fs::path dir;
    std::string error;
    std::uint64_t seed = 1;

    ClipBench() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        service->add_users({{"token", k_token}, {"userId", 1}});
        auto made = service->call("POST", "/__test/sync/devices", nlohmann::json{{"userId", 1}, {"slug", "bench"}}.dump());
        if (!made || made->status != 200) {
            error = "the stand-in made no device";
            return;
        }
        const auto device = nlohmann::json::parse(made->body);
        velorn::core::net::HttpClientOptions options;
        options.extra_ca_file = service->ca_file();
        options.resolve = {service->curl_resolve_entry()};
        auto http = velorn::core::net::make_http_client(options);
        if (!http) {
            error = http.error().text();
            return;
        }
        velorn::core::sync::SyncStateOptions o;
        o.http = std::shared_ptr<velorn::core::net::HttpClient>(std::move(*http));
        o.service_domain = "velorn.test";
        o.emit = [](std::string_view, const nlohmann::ordered_json&) {};
        state = std::make_unique<velorn::core::sync::SyncState>(std::move(o));
        state->with([&](velorn::core::sync::SyncRecord& r) {
            r.api_base = service->base_url();
            r.session_token = velorn::core::secret_store::SecretText(k_token);
            r.config.device_id = device["id"].get<std::int64_t>();
            r.config.device_key = device["key"].get<std::string>();
        });
        if (!velorn::bench::shell_ok("command -v curl >/dev/null")) error = "curl is not installed";
    }
    ~ClipBench() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

ClipBench& clip_bench() {
    static ClipBench bench;
    return bench;
}

void clip_send_ours(benchmark::State& s) {
    auto& b = clip_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    for (auto _ : s) {
        s.PauseTiming();
        velorn::core::clipsync::ClipBlob blob{"file", "application/octet-stream", "big.bin", clip_bench_bytes(++b.seed)};
        s.ResumeTiming();
        auto sent = velorn::core::clipsync::clip_send(*b.state, std::nullopt, blob);
        if (!sent) s.SkipWithError(sent.error().text().c_str());
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * k_bytes));
}

void clip_send_curl(benchmark::State& s) {
    auto& b = clip_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    for (auto _ : s) {
        s.PauseTiming();
        const auto bytes = clip_bench_bytes(++b.seed);
        const auto file = b.dir / "big.bin";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string hash = velorn::core::sync::sha256_hex(bytes);
        s.ResumeTiming();
        const bool ok = velorn::bench::shell_ok(
            "curl -sS -f -o /dev/null --cacert " + b.service->ca_file() + " --resolve " +
            b.service->curl_resolve_entry() + " -H 'Authorization: Bearer " + k_token +
            "' -H 'Content-Type: application/octet-stream' -T " + file.string() + " " +
            b.service->base_url() + "/api/sync/blocks/" + hash);
        if (!ok) s.SkipWithError("curl failed");
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * k_bytes));
}

}  // namespace

BENCHMARK(clip_send_ours)->Name("clip_send_50mib:ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(clip_send_curl)->Name("clip_send_50mib:ref:curl")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
