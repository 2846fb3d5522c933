// A peer lists a large folder of a shared drive, page by page, through the file-system server (the
// request intake, the worker, the record codec, an in-memory channel): fs_listing_100k and
// fs_listing_200k, each beside `ls -l` of the same folder (every entry read, stat'ed and sorted).
// Every round lists with a new channel, so the first page reads the folder as a user's first look does.
//
// The folders hold empty files with 24-byte names, made once under TMPDIR and removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/shell.hpp"
#include "bench/turns.hpp"
#include "core/src/link/chan/fs/records.hpp"
#include "core/src/link/chan/fs/server.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "tests/support/channel_pair.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fsch = velorn::core::link::chan::fs;
namespace drive = velorn::core::link::drive;

struct Folder {
    fs::path dir;
    std::size_t count;
    std::shared_ptr<drive::DriveStore> store = std::make_shared<drive::DriveStore>(std::nullopt);

    explicit Folder(std::size_t n) : count(n) {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        for (std::size_t i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "belge-%012zu.txt", i * 7919 % n);
            const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        store->apply({drive::Drive{"vol-bench", "BENCH (sdz1)", dir, "ext4", "", 0, 0, true}});
        (void)store->show_confirmed("vol-bench");
    }
    ~Folder() { fs::remove_all(dir); }
};

Folder& folder(std::size_t n) {
    if (n == 100'000) {
        static Folder f(n);
        return f;
    }
    static Folder f(n);
    return f;
}

// Lists the whole folder once; answers the entries seen.
std::size_t list_all(Folder& f) {
    auto raw = std::make_shared<velorn::test::RecordingEnd>(4);
    velorn::test::ChannelPair pair(raw, fsch::fs_server_handler_new({f.store}));
    pair.open();
    std::size_t seen = 0;
    std::uint32_t cursor = 0;
    std::uint32_t id = 0;
    std::size_t messages = 0;
    do {
        const std::vector<fsch::FsRecord> one{fsch::ListReq{++id, "vol-bench", "", cursor}};
        raw->send(fsch::fs_encode_all(one));
        std::optional<fsch::EntriesAns> page;
        // Only the messages that came since the last page are decoded.
        raw->wait([&](const std::vector<std::vector<std::uint8_t>>& m) {
            for (; messages < m.size(); ++messages) {
                auto records = fsch::fs_decode_all(m[messages]);
                if (!records) continue;
                for (auto& r : *records)
                    if (auto* e = std::get_if<fsch::EntriesAns>(&r); e && e->id == id) page = std::move(*e);
            }
            return page.has_value();
        }, std::chrono::seconds(120));
        if (!page) return 0;
        seen += page->entries.size();
        cursor = page->next;
    } while (cursor != 0);
    pair.close();
    return seen;
}

void ours(benchmark::State& state, std::size_t n) {
    auto& f = folder(n);
    for (auto _ : state)
        if (list_all(f) != n) state.SkipWithError("the listing came back short");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void ref_ls(benchmark::State& state, std::size_t n) {
    auto& f = folder(n);
    const std::string cmd = "ls -l --time-style=+%s " + f.dir.string() + " >/dev/null";
    for (auto _ : state) {
        if (!velorn::bench::shell_ok(cmd)) state.SkipWithError("ls failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }

[[maybe_unused]] const bool k_100k = velorn::bench::register_turns(
    "fs_listing_100k", [](benchmark::State& s) { ours(s, 100'000); },
    {{"ls", [](benchmark::State& s) { ref_ls(s, 100'000); }}}, in_ms);
[[maybe_unused]] const bool k_200k = velorn::bench::register_turns(
    "fs_listing_200k", [](benchmark::State& s) { ours(s, 200'000); },
    {{"ls", [](benchmark::State& s) { ref_ls(s, 200'000); }}}, in_ms);

}  // namespace

BENCHMARK_MAIN();
