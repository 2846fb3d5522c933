// Downloading and verifying one catalogue package (1 GiB by default; VELORN_BENCH_PROGRAM_MB changes it)
// from the stand-in service over TLS on loopback, beside `curl -o` then `sha256sum` of the same address;
// and a download cut at half then resumed, which fetches only the missing half (the `resumed_MiB`
// counter: what the resuming request asked for), beside `curl -C -` continuing a half file.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr const char* k_key = "dev.bench/1.0/linux-appimage";

std::string pkg_b64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Fixture {
    std::unique_ptr<velorn::test::StandInService> service;
    std::unique_ptr<velorn::test::AppHarness> harness;
    fs::path dir;
    fs::path package;
    std::uint64_t bytes = 0;
    std::string sha;
    std::string record;
    std::string signature;
    std::string url;
    std::string curl;
    std::string error;

    Fixture() {
        const char* mb = std::getenv("VELORN_BENCH_PROGRAM_MB");
        bytes = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        package = dir / "package.bin";
        {
            std::ofstream out(package, std::ios::binary);
            std::mt19937_64 rng(5);
            std::string block(16 * 1024 * 1024, '\0');
            velorn::core::transfer::Sha256 hash;
            for (std::uint64_t left = bytes; left > 0;) {
                for (auto& c : block) c = static_cast<char>(rng());
                const auto n = std::min<std::uint64_t>(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                hash.update(std::string_view(block.data(), n));
                left -= n;
            }
            sha = hash.hex();
        }
        if (sodium_init() < 0) {
            error = "libsodium";
            return;
        }
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        ::setenv("VELORN_PROGRAMS_PUBKEY", pkg_b64(pk, sizeof pk).c_str(), 1);
        record = json{{"kind", "program-package"}, {"id", "dev.bench"}, {"version", "1.0"},
                      {"platform", "linux-appimage"}, {"fileName", "Bench.AppImage"}, {"size", bytes}, {"sha256", sha}}
                     .dump();
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(record.data()), record.size(), sk);
        signature = pkg_b64(sig, sizeof sig);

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
        if (!serve(json())) {
            error = "the stand-in refused the package";
            return;
        }
        harness = std::make_unique<velorn::test::AppHarness>();
        if (harness->call("program_init", json{{"api", service->base_url() + "/api"}}.dump()).json != "null") {
            error = "program_init refused the stand-in";
            return;
        }
        url = service->base_url() + "/api/programs/dev.bench/versions/1.0/download/linux-appimage";
        curl = "curl -sS -f --cacert " + service->ca_file() + " --resolve " + service->curl_resolve_entry() + " ";
        if (!velorn::bench::shell_ok("command -v curl >/dev/null && command -v sha256sum >/dev/null"))
            error = "curl or sha256sum is not installed";
    }
    ~Fixture() {
        harness.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    bool serve(json cut_after) {
        json spec = {{"files", {{k_key, package.string()}}}};
        if (!cut_after.is_null()) spec["cutAfter"] = cut_after;
        return bool(service->call("POST", "/__test/programs", spec.dump()));
    }
    bool download() {
        return harness
            ->call("program_download", json{{"id", "dev.bench"}, {"version", "1.0"}, {"platform", "linux-appimage"},
                                             {"signedRecord", record}, {"signature", signature}}
                                            .dump())
            .resolved;
    }
    void forget() {
        std::error_code ec;
        fs::remove_all(harness->app().dirs().data / "programs" / sha, ec);
        fs::remove(dir / "curl.bin", ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void download_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        f.forget();
        state.ResumeTiming();
        if (!f.download()) return state.SkipWithError("program_download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void download_curl(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const auto out = (f.dir / "curl.bin").string();
    const auto cmd = f.curl + "-o " + out + " '" + f.url + "' && sha256sum " + out + " >/dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        f.forget();
        state.ResumeTiming();
        if (!velorn::bench::shell_ok(cmd)) return state.SkipWithError("curl or sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

// The second half only: the download cut at half is made outside the timing.
void resume_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    double asked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.forget();
        if (!f.serve(f.bytes / 2) || f.download()) return state.SkipWithError("the cut download did not stop");
        f.serve(json());
        f.service->clear_requests();
        state.ResumeTiming();
        if (!f.download()) return state.SkipWithError("the resumed download failed");
        state.PauseTiming();
        for (auto& r : f.service->requests()) {
            const auto range = r["headers"].value("range", std::string());
            if (!r["path"].get<std::string>().starts_with("/api/programs/") || range == "bytes=0-0") continue;
            asked = range.starts_with("bytes=")
                        ? static_cast<double>(f.bytes - std::strtoull(range.c_str() + 6, nullptr, 10))
                        : static_cast<double>(f.bytes);
        }
        state.ResumeTiming();
    }
    state.counters["resumed_MiB"] = asked / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes / 2));
}

// curl continuing a file that holds the first half, then sha256sum of the whole.
void resume_curl(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const auto out = (f.dir / "curl.bin").string();
    const auto cmd = f.curl + "-C - -o " + out + " '" + f.url + "' && sha256sum " + out + " >/dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        f.forget();
        if (!velorn::bench::shell_ok("head -c " + std::to_string(f.bytes / 2) + " " + f.package.string() + " > " + out))
            return state.SkipWithError("head failed");
        state.ResumeTiming();
        if (!velorn::bench::shell_ok(cmd)) return state.SkipWithError("curl or sha256sum failed");
    }
    state.counters["resumed_MiB"] = static_cast<double>(f.bytes - f.bytes / 2) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes / 2));
}

void program_bench_setup(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

[[maybe_unused]] const bool k_download_turns = velorn::bench::register_turns(
    "program_download", download_ours, {{"curl+sha256sum", download_curl}}, program_bench_setup);
[[maybe_unused]] const bool k_resume_turns = velorn::bench::register_turns(
    "program_resume", resume_ours, {{"curl+sha256sum", resume_curl}}, program_bench_setup);

}  // namespace

BENCHMARK_MAIN();
