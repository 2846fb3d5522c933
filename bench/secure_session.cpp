// A Secure Area file of 200 MiB (VELORN_BENCH_SECURE_MB changes it) opened, read and saved through a
// secure session against the stand-in service over TLS on loopback, beside `curl` downloading and
// uploading the same ciphertext; the counter `peak_x_file` is the session's peak memory above what the
// process held before, as a multiple of the file (`open_peak_x`, `read_peak_x`, `save_peak_x` by step;
// the read's takes every piece the shell page would ask for, the save's counts the decoded request body
// it is given). And the sealing of the save alone, beside
// `openssl speed -evp aes-256-gcm -bytes 1048576` of the same run.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "app/src/ext/secure_session/file_ops.hpp"
#include "app/src/ext/secure_session/read_pieces.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = velorn::app::ext::secure_session;
namespace cs = velorn::core::secure::area;
using nlohmann::json;

std::uint64_t rss_bytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident size seen while it runs, sampled every 2 ms.
class PeakSampler {
  public:
    PeakSampler() : m_peak(rss_bytes()), m_thread([this] {
        while (!m_stop.load()) {
            const auto now = rss_bytes();
            if (now > m_peak.load()) m_peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    std::uint64_t stop() {
        m_stop.store(true);
        m_thread.join();
        return m_peak.load();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_peak;
    std::thread m_thread;
};

struct Fixture {
    std::unique_ptr<velorn::test::StandInService> service;
    std::shared_ptr<velorn::core::net::HttpClient> client;
    cs::SecureState state;
    std::uint64_t bytes = 0;
    fs::path dir;
    fs::path cipher_file;
    json open_args;
    std::optional<velorn::core::secret_store::SodiumBuffer> plain;  // the save's body, as the bridge decodes it
    std::string curl;
    std::string error;
    int ref_version = 1;

    Fixture() {
        const char* mb = std::getenv("VELORN_BENCH_SECURE_MB");
        bytes = (mb ? std::strtoull(mb, nullptr, 10) : 200) * 1024 * 1024;
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        cipher_file = dir / "cipher.bin";
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        auto made = service->client();
        if (!made) {
            error = made.error().text();
            return;
        }
        client = *made;
        service->add_users(json{{"token", "tok-bench"}, {"userId", 1}});
        state.set_api_base(service->base_url());
        (void)state.install_key_if_current(cs::random_key32(), state.generation());

        plain = velorn::core::secret_store::SodiumBuffer::make(bytes);
        std::mt19937_64 rng(7);
        std::string block(1 << 20, '\0');
        for (std::uint64_t left = bytes; left > 0;) {
            for (auto& c : block) c = static_cast<char>(rng());
            const auto n = std::min<std::uint64_t>(left, block.size());
            plain->append(cs::as_bytes(std::string_view(block.data(), n)));
            left -= n;
        }
        const auto oid = cs::random_id16();
        auto sealer = cs::ContentSealer::make(*state.master_key(), bytes, "application/octet-stream", oid);
        std::ofstream out(cipher_file, std::ios::binary);
        (void)sealer->seal(plain->view(), [&](cs::ByteView piece) -> velorn::Result<> {
            out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            return {};
        });
        out.close();
        curl = "curl -sS -f --cacert " + service->ca_file() + " --resolve " + service->curl_resolve_entry() +
               " -H 'Authorization: Bearer tok-bench' ";
        if (!velorn::bench::shell_ok("command -v curl >/dev/null && command -v openssl >/dev/null")) {
            error = "curl or openssl is not installed";
            return;
        }
        for (const char* id : {"bench", "ref"}) {
            if (!velorn::bench::shell_ok(curl + "--data-binary @" + cipher_file.string() + " '" + service->base_url() +
                                         "/__test/secure/files/" + id + "' >/dev/null")) {
                error = "seeding the stand-in failed";
                return;
            }
        }
        open_args = {{"extId", "bench.ext"},  {"fileId", "bench"},        {"name", "big.bin"},
                     {"mode", "readwrite"},   {"version", 1},             {"encMeta", sealer->enc_meta()},
                     {"wrappedKey", sealer->wrapped_key()},               {"encOid", cs::oid_text(oid)},
                     {"folderId", 1},         {"contribution", "bench"},  {"namesEncrypted", false}};
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Open, read and save; false on any failure. `phase_peaks` gets the peak resident size of each step.
    bool run_ours(std::uint64_t (&phase_peaks)[3], double (&phase_ms)[3]) {
        auto clock_ms = [start = std::chrono::steady_clock::now()] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        ss::SecureFiles sf{state, ss::SecureNet{*client, velorn::SystemClock::instance()}};
        auto args = ss::secure_open_args_from_json(open_args);
        std::optional<PeakSampler> sampler(std::in_place);
        auto opened = ss::secure_session_open(sf, "tok-bench", *args);
        phase_peaks[0] = sampler->stop();
        phase_ms[0] = clock_ms();
        if (!opened) return false;
        const std::string h = (*opened)["handle"];
        sampler.emplace();
        {
            // The read as the shell page makes it: the head, then every piece in turn (each one's text
            // is gone once the page has it).
            auto read = ss::secure_session_op(sf, ss::SecureCall{"bench.ext", "GET", "handles/" + h, std::nullopt, std::nullopt});
            if (!read) return false;
            std::uint64_t text = 0;
            if (const auto p = read->find("bodyPieces"); p != read->end()) {
                for (std::uint64_t i = 0; i < (*p)["count"].get<std::uint64_t>(); ++i) {
                    auto piece = ss::secure_read_piece(state, ss::ReadPieceAsk{"bench.ext", h, (*p)["read"], i});
                    if (!piece) return false;
                    text += piece->size();
                    benchmark::DoNotOptimize(piece->data());
                }
            } else {
                text = (*read)["bodyBase64"].get_ref<const std::string&>().size();
            }
            if (text != (bytes + 2) / 3 * 4) return false;
        }
        phase_peaks[1] = sampler->stop();
        phase_ms[1] = clock_ms() - phase_ms[0];
        sampler.emplace();
        auto body = velorn::core::secret_store::SodiumBuffer::make(bytes);
        body->append(plain->view());
        auto saved = ss::secure_session_op(
            sf, ss::SecureCall{"bench.ext", "PUT", "handles/" + h + "?ifVersion=1", std::move(body), std::nullopt});
        phase_peaks[2] = sampler->stop();
        phase_ms[2] = clock_ms() - phase_ms[0] - phase_ms[1];
        ss::secure_session_close(state);
        return saved.has_value();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void open_read_save_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    double peak_x = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The stored file back at version 1, outside the timing.
        velorn::bench::shell_ok(f.curl + "--data-binary @" + f.cipher_file.string() + " '" + f.service->base_url() +
                                "/__test/secure/files/bench' >/dev/null");
        const auto before = rss_bytes();
        std::uint64_t peaks[3] = {0, 0, 0};
        double ms[3] = {0, 0, 0};
        state.ResumeTiming();
        const bool ok = f.run_ours(peaks, ms);
        state.PauseTiming();
        auto above = [&](std::uint64_t peak) {
            return static_cast<double>(peak - std::min(peak, before)) / static_cast<double>(f.bytes);
        };
        peak_x = std::max({above(peaks[0]), above(peaks[1]), above(peaks[2])});
        state.counters["open_peak_x"] = above(peaks[0]);
        state.counters["read_peak_x"] = above(peaks[1]);
        state.counters["save_peak_x"] = above(peaks[2]);
        state.counters["open_ms"] = ms[0];
        state.counters["read_ms"] = ms[1];
        state.counters["save_ms"] = ms[2];
        state.ResumeTiming();
        if (!ok) return state.SkipWithError("open, read or save failed");
    }
    state.counters["peak_x_file"] = peak_x;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void open_read_save_curl(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const auto out = (f.dir / "curl.bin").string();
    for (auto _ : state) {
        const auto cmd = f.curl + "-o " + out + " '" + f.service->base_url() + "/storage/download/ref' && " + f.curl +
                         "-X PUT -H 'Content-Type: application/octet-stream' --data-binary @" + out + " '" +
                         f.service->base_url() + "/storage/files/ref/content?ifVersion=" +
                         std::to_string(f.ref_version) + "' >/dev/null";
        if (!velorn::bench::shell_ok(cmd)) return state.SkipWithError("curl failed");
        ++f.ref_version;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void seal_ours(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const auto master = *f.state.master_key();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto sealer = cs::ContentSealer::make(master, f.bytes, "application/octet-stream", cs::random_id16());
        std::uint64_t n = 0;
        (void)sealer->seal(f.plain->view(), [&](cs::ByteView piece) -> velorn::Result<> {
            n += piece.size();
            return {};
        });
        benchmark::DoNotOptimize(n);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

// openssl's own figure for 1 MiB blocks, as the time those bytes would take.
void seal_openssl(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    for (auto _ : state) {
        FILE* p = ::popen("openssl speed -mr -evp aes-256-gcm -bytes 1048576 -seconds 2 2>/dev/null", "r");
        if (!p) return state.SkipWithError("openssl speed did not start");
        double per_second = 0;
        char line[256];
        while (std::fgets(line, sizeof line, p)) {
            std::string s(line);
            if (s.starts_with("+F:")) per_second = std::strtod(s.substr(s.rfind(':') + 1).c_str(), nullptr);
        }
        ::pclose(p);
        if (per_second <= 0) return state.SkipWithError("no figure from openssl speed");
        state.SetIterationTime(static_cast<double>(f.bytes) / per_second);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

[[maybe_unused]] const bool k_session_turns = velorn::bench::register_turns(
    "secure_session", open_read_save_ours, {{"curl", open_read_save_curl}},
    [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime(); });
[[maybe_unused]] const bool k_seal_turns = velorn::bench::register_turns(
    "secure_seal", seal_ours, {{"openssl-speed", seal_openssl}},
    [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime(); });

}  // namespace

BENCHMARK_MAIN();
