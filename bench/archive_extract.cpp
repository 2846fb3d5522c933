// Extracting a generated zip and tar.zst archive (1 GiB of files by default; VELORN_BENCH_ARCHIVE_MB
// changes it) with our extractor, beside `bsdtar -x` on the same archives.

#include "app/src/transfer/archive/extract.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/support/shell.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    std::uint64_t bytes = 0;
    bool ok = false;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const char* mb = std::getenv("VELORN_BENCH_ARCHIVE_MB");
        const std::uint64_t target = (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
        // Files from 4 KiB to 16 MiB, half text-like (compressible), half random.
        std::mt19937_64 rng(42);
        std::string block(16 * 1024 * 1024, '\0');
        for (auto& c : block) c = static_cast<char>(rng());
        const std::string text = [] {
            std::string t;
            while (t.size() < 16 * 1024 * 1024) t += "velorn arşiv satırı 0123456789 abcdefghijklmnopqrstuvwxyz\n";
            return t;
        }();
        std::uint64_t n = 0;
        while (bytes < target) {
            const std::uint64_t size = std::uint64_t{4096} << (n % 13);
            const fs::path p = dir / "src" / ("d" + std::to_string(n % 16)) / ("f" + std::to_string(n) + ".bin");
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary).write((n % 2 ? block : text).data(), static_cast<std::streamsize>(size));
            bytes += size;
            ++n;
        }
        ok = velorn::bench::shell_ok(
            "cd " + dir.string() +
            " && bsdtar --format zip -cf a.zip src && bsdtar --zstd -cf a.tar.zst src");
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

template <class Extract>
void measure(benchmark::State& state, Extract extract) {
    auto& f = fixture();
    if (!f.ok) {
        state.SkipWithError("bsdtar could not build the archives (libarchive-tools missing?)");
        return;
    }
    const fs::path out = f.dir / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        // Each run starts with nothing waiting to be written back, so no run pays for the one before
        // it (or for making the fixture).
        ::sync();
        state.ResumeTiming();
        if (!extract(out)) state.SkipWithError("extraction failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
}

void zip_ours(benchmark::State& state) {
    measure(state, [](const fs::path& out) {
        return velorn::app::transfer::archive::extract_zip(fixture().dir / "a.zip", out).has_value();
    });
}
void zip_bsdtar(benchmark::State& state) {
    measure(state, [](const fs::path& out) {
        return velorn::bench::shell_ok("bsdtar -xf " + (fixture().dir / "a.zip").string() + " -C " +
                                       out.string());
    });
}
void tar_zst_ours(benchmark::State& state) {
    measure(state, [](const fs::path& out) {
        return velorn::app::transfer::archive::extract_tar(fixture().dir / "a.tar.zst", out).has_value();
    });
}
void tar_zst_bsdtar(benchmark::State& state) {
    measure(state, [](const fs::path& out) {
        return velorn::bench::shell_ok("bsdtar -xf " + (fixture().dir / "a.tar.zst").string() + " -C " +
                                       out.string());
    });
}

}  // namespace

BENCHMARK(zip_ours)->Name("archive_extract:ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(zip_bsdtar)->Name("archive_extract:ref:bsdtar")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(tar_zst_ours)->Name("archive_extract_tar_zst:ours")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(tar_zst_bsdtar)->Name("archive_extract_tar_zst:ref:bsdtar")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
