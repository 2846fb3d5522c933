// Writing and reading a 1 MiB JSON state file through the atomic routine, beside cp + sync of the
// same bytes.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/fs/state_file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    nlohmann::json doc;
    std::string text;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        nlohmann::json items = nlohmann::json::array();
        while (items.dump(2).size() < 1024 * 1024) {
            items.push_back({{"id", items.size()}, {"path", "/home/a/Belgeler/rapor-" + std::to_string(items.size())},
                             {"hash", std::string(64, 'f')}, {"size", 123456789}, {"synced", true}});
        }
        doc = {{"version", 1}, {"files", items}};
        text = doc.dump(2);
        std::ofstream(dir / "source.json") << text;
    }
    ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void state_file_ours(benchmark::State& state) {
    auto& f = fixture();
    const auto target = f.dir / "ours.json";
    for (auto _ : state) {
        if (!velorn::core::fs::write_json_pretty(target, f.doc)) state.SkipWithError("write failed");
        auto loaded = velorn::core::fs::load_json_state(target);
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void state_file_ref_cp_sync(benchmark::State& state) {
    auto& f = fixture();
    const std::string cmd = "cp " + (f.dir / "source.json").string() + " " + (f.dir / "ref.json").string() +
                            " && sync " + (f.dir / "ref.json").string() + " && cat " +
                            (f.dir / "ref.json").string() + " >/dev/null";
    for (auto _ : state) {
        pid_t pid = 0;
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        int status = 0;
        waitpid(pid, &status, 0);
        if (status != 0) state.SkipWithError("cp + sync failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

}  // namespace

BENCHMARK(state_file_ours)->Name("state_file_1mib:ours")->Unit(benchmark::kMillisecond);
BENCHMARK(state_file_ref_cp_sync)->Name("state_file_1mib:ref:cp+sync")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
