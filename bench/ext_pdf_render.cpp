// Every page of a 100-page text-and-image PDF rendered at scale 2 to PNG as `pdf.render` does it
// (the document parsed from its bytes for each call, the page rasterised on white and encoded), beside
// `pdftoppm -r 144 -png` (the same scale: 144 dpi) on the same file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/src/ext/pdf/document.hpp"
#include "bench/support/shell.hpp"
#include "bench/turns.hpp"

namespace {

namespace fs = std::filesystem;

struct PdfFixture {
    fs::path dir;
    std::string bytes;
    bool ok = false;

    PdfFixture() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        ok = velorn::bench::shell_ok("/usr/bin/python3 -B " + std::string(VELORN_SOURCE_DIR) +
                                     "/bench/support/make_pdf100.py " + (dir / "doc.pdf").string());
        std::ifstream in(dir / "doc.pdf", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        ok = ok && !bytes.empty();
    }
    ~PdfFixture() { fs::remove_all(dir); }
};

PdfFixture& pdf_fixture() {
    static PdfFixture f;
    return f;
}

void ours(benchmark::State& state) {
    auto& f = pdf_fixture();
    if (!f.ok) return state.SkipWithError("no test PDF (python3-reportlab, python3-pil)");
    std::atomic<bool> cancel{false};
    std::uint64_t pixels = 0;
    for (auto _ : state) {
        for (std::uint64_t page = 0; page < 100; ++page) {
            auto doc = velorn::app::ext::PdfDocument::load(f.bytes, std::nullopt);
            if (!doc) return state.SkipWithError(doc.error().message.c_str());
            auto png = (*doc)->render_page(page, 2.0f, std::nullopt, false, cancel);
            if (!png) return state.SkipWithError(png.error().message.c_str());
            pixels += std::uint64_t{png->width} * png->height;
        }
    }
    state.counters["pages"] = 100;
    benchmark::DoNotOptimize(pixels);
}

void pdftoppm(benchmark::State& state) {
    auto& f = pdf_fixture();
    if (!f.ok) return state.SkipWithError("no test PDF");
    for (auto _ : state) {
        if (!velorn::bench::shell_ok("pdftoppm -r 144 -png " + (f.dir / "doc.pdf").string() + " " + (f.dir / "ref").string()))
            return state.SkipWithError("pdftoppm failed");
    }
    state.counters["pages"] = 100;
}

const bool registered = velorn::bench::register_turns(
    "pdf_render_100", ours, {{"pdftoppm", pdftoppm}},
    [](benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); });

}  // namespace

BENCHMARK_MAIN();
