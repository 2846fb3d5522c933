// A 1 MiB JSON state file:
// - state_file_1mib: its bytes replaced through the atomic write and read back, beside cp + sync of the
//   file and its folder + cat of the same bytes (the same durability: file and folder flushed), and
//   beside the same bytes written, flushed with their folder and read back in this process;
// - state_file_json_1mib: the same through the JSON state routines (serialise, write, read, parse),
//   beside the same reference: what the JSON work adds;
// - state_file_json_strict_1mib: the same read as most features read their files, refusing a repeated key.

#include "core/src/fs/state_file.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/fs/atomic_write.hpp"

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
        // The fewest records whose pretty text reaches 1 MiB: grown in steps, then the last step halved
        // back (dumping the list after every record took most of a run).
        constexpr std::size_t k_size = 1024 * 1024;
        nlohmann::json items = nlohmann::json::array();
        const auto add_until = [&](std::size_t count) {
            while (items.size() < count) {
                items.push_back({{"id", items.size()}, {"path", "/home/a/Belgeler/rapor-" + std::to_string(items.size())},
                                 {"hash", std::string(64, 'f')}, {"size", 123456789}, {"synced", true}});
            }
        };
        std::size_t low = 0, high = 256;  // below 1 MiB at low records, at least 1 MiB at high
        for (add_until(high); items.dump(2).size() < k_size; add_until(high)) low = high, high *= 2;
        while (high - low > 1) {
            const std::size_t mid = (low + high) / 2;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(mid), items.end());
            (items.dump(2).size() < k_size ? low : high) = mid;
            add_until(high);
        }
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(high), items.end());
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

void bytes_ours(benchmark::State& state) {
    auto& f = fixture();
    const auto target = f.dir / "ours.json";
    for (auto _ : state) {
        if (!velorn::core::fs::core_write_file_atomic(target, f.text)) state.SkipWithError("write failed");
        auto loaded = velorn::core::fs::read_file(target);
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void json_round_trip(benchmark::State& state, velorn::DuplicateKeys dup) {
    auto& f = fixture();
    const auto target = f.dir / "ours-json.json";
    for (auto _ : state) {
        if (!velorn::core::fs::write_json_pretty(target, f.doc)) state.SkipWithError("write failed");
        auto loaded = velorn::core::fs::load_json_state(target, dup);
        if (!loaded || loaded->state != velorn::core::fs::LoadState::Loaded) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void json_ours(benchmark::State& state) { json_round_trip(state, velorn::DuplicateKeys::Allow); }

// As most state files are read: an object naming a key twice makes the file corrupt.
void json_strict_ours(benchmark::State& state) { json_round_trip(state, velorn::DuplicateKeys::Refuse); }

void ref_cp_sync(benchmark::State& state) {
    auto& f = fixture();
    const std::string ref = (f.dir / "ref.json").string();
    const std::string cmd = "cp " + (f.dir / "source.json").string() + " " + ref + " && sync " + ref + " " +
                            f.dir.string() + " && cat " + ref + " >/dev/null";
    for (auto _ : state) {
        if (!velorn::bench::shell_ok(cmd)) state.SkipWithError("cp + sync failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

// The same bytes and durability without a shell: write, flush the file and its folder, read back. What
// is left between ours and this is the temporary sibling and its rename.
void ref_write_fsync(benchmark::State& state) {
    auto& f = fixture();
    const auto target = f.dir / "ref-direct.json";
    for (auto _ : state) {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && ::write(fd, f.text.data(), f.text.size()) == static_cast<ssize_t>(f.text.size()) &&
                  ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        const int dir = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
        auto loaded = velorn::core::fs::read_file(target);
        if (!ok || !loaded) state.SkipWithError("write + fsync failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }

[[maybe_unused]] const bool k_bytes = velorn::bench::register_turns("state_file_1mib", bytes_ours,
                                                                           {{"cp+sync", ref_cp_sync}, {"write+fsync", ref_write_fsync}}, in_ms);
[[maybe_unused]] const bool k_json =
    velorn::bench::register_turns("state_file_json_1mib", json_ours, {{"cp+sync", ref_cp_sync}}, in_ms);
[[maybe_unused]] const bool k_json_strict =
    velorn::bench::register_turns("state_file_json_strict_1mib", json_strict_ours, {{"cp+sync", ref_cp_sync}}, in_ms);

}  // namespace

BENCHMARK_MAIN();
