// The clipboard watcher at rest with a large picture on the clipboard that does not change: what its
// looks cost (20 looks per iteration, the picture already seen), beside one read of that picture by
// another program (`xclip -o -t image/png`), which each look would cost if it fetched the picture
// again. The counter "refetches" says how often the watcher asked for the picture after the first time.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/shell.hpp"
#include "core/src/clipsync/watcher.hpp"
#include "platform/linux/clipboard/gtk_system_clipboard.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int k_looks = 20;

// Counts the reads of the picture's bytes; everything else goes to the system clipboard.
class CountingClipboard final : public velorn::platform::Clipboard {
public:
    explicit CountingClipboard(std::shared_ptr<velorn::platform::Clipboard> inner) : m_inner(std::move(inner)) {}
    void read_text(TextDone done) override { m_inner->read_text(std::move(done)); }
    void write_text(std::string text, WriteDone done) override { m_inner->write_text(std::move(text), std::move(done)); }
    void read_targets(TargetsDone done) override { m_inner->read_targets(std::move(done)); }
    void read_target(std::string target, BytesDone done) override {
        if (target == "image/png") ++picture_reads;
        m_inner->read_target(std::move(target), std::move(done));
    }
    void write_image(std::string bytes, WriteDone done) override { m_inner->write_image(std::move(bytes), std::move(done)); }
    void write_files(std::vector<std::string> paths, WriteDone done) override {
        m_inner->write_files(std::move(paths), std::move(done));
    }
    void on_owner_change(std::function<void()> changed) override { m_inner->on_owner_change(std::move(changed)); }

    std::atomic<int> picture_reads{0};

private:
    std::shared_ptr<velorn::platform::Clipboard> m_inner;
};

// The GTK thread: initialises GTK and runs its main loop until stopped.
class GtkThread {
public:
    bool start() {
        std::promise<bool> ready;
        auto opened = ready.get_future();
        m_thread = std::thread([this, &ready] {
            ::setenv("NO_AT_BRIDGE", "1", 1);
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            m_loop = g_main_loop_new(nullptr, FALSE);
            ready.set_value(true);
            g_main_loop_run(m_loop);
        });
        return opened.get();
    }
    ~GtkThread() {
        // The quit runs on the loop: made from here it would be lost if the thread had not yet entered
        // g_main_loop_run, and the join would wait forever.
        if (m_loop)
            g_idle_add_full(
                G_PRIORITY_HIGH,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                m_loop, nullptr);
        if (m_thread.joinable()) m_thread.join();
        if (m_loop) g_main_loop_unref(m_loop);
    }

private:
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
};

struct WatchBench {
    GtkThread gtk;
    fs::path dir;
    pid_t owner = 0;  // the xclip serving the picture
    std::shared_ptr<CountingClipboard> board;
    velorn::core::clipsync::ClipHashes hashes;
    std::unique_ptr<velorn::core::clipsync::ClipWatcher> watcher;
    std::string error;

    WatchBench() {
        if (!std::getenv("DISPLAY")) {
            error = "no display (run under xvfb-run)";
            return;
        }
        if (!gtk.start()) {
            error = "GTK cannot open the display";
            return;
        }
        if (!velorn::bench::shell_ok("command -v xclip >/dev/null")) {
            error = "xclip is not installed";
            return;
        }
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const auto png = dir / "picture.png";
        // 3000 x 2000 pixels of noise: a PNG of about 18 MB that does not compress.
        if (!velorn::bench::shell_ok(
                "/usr/bin/python3 -c 'import os,gi; gi.require_version(\"GdkPixbuf\",\"2.0\"); "
                "from gi.repository import GdkPixbuf, GLib; w,h=3000,2000; "
                "p=GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(os.urandom(w*h*3)),GdkPixbuf.Colorspace.RGB,False,8,w,h,w*3); "
                "p.savev(\"" + png.string() + "\",\"png\",[\"compression\"],[\"1\"])'")) {
            error = "the picture was not made (python3-gi)";
            return;
        }
        const std::string file = png.string();
        const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&owner, "xclip", &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            error = "xclip did not start";
            return;
        }
        // xclip owns the clipboard once another program can read the picture from it.
        bool owned = false;
        for (int i = 0; i < 100 && !owned; ++i)
            owned = velorn::bench::shell_ok("xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -q image/png");
        if (!owned) {
            error = "xclip did not take the clipboard";
            return;
        }
        board = std::make_shared<CountingClipboard>(std::make_shared<velorn::platform::GtkSystemClipboard>());
        velorn::core::clipsync::ClipWatcher::Hooks hooks;
        hooks.config = [] {
            velorn::core::sync::SyncConfig c;
            c.clip_auto_send = true;
            c.clip_max_mb = 50;
            return c;
        };
        // Nothing leaves: the figure is the watcher's own cost.
        hooks.send = [](const std::optional<std::string>&, const std::optional<velorn::core::clipsync::ClipBlob>&)
            -> velorn::Result<velorn::core::clipsync::ClipItem> { return velorn::fail("bench", "not sent"); };
        hooks.emit = [](std::string_view, const nlohmann::ordered_json&) {};
        watcher = std::make_unique<velorn::core::clipsync::ClipWatcher>(board, hashes, std::move(hooks));
        // The first looks read the picture once (pictures are looked at every second look).
        watcher->tick();
        watcher->tick();
        if (board->picture_reads.load() != 1) error = "the watcher did not read the picture";
    }
    ~WatchBench() {
        watcher.reset();
        if (owner > 0) {
            ::kill(owner, SIGTERM);
            int status = 0;
            ::waitpid(owner, &status, 0);
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

WatchBench& watch_bench() {
    static WatchBench bench;
    return bench;
}

void clip_watch_ours(benchmark::State& s) {
    auto& b = watch_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    const int before = b.board->picture_reads.load();
    for (auto _ : s)
        for (int i = 0; i < k_looks; ++i) b.watcher->tick();
    s.counters["refetches"] = b.board->picture_reads.load() - before;
}

void clip_watch_xclip(benchmark::State& s) {
    auto& b = watch_bench();
    if (!b.error.empty()) {
        s.SkipWithError(b.error.c_str());
        return;
    }
    for (auto _ : s)
        if (!velorn::bench::shell_ok("xclip -o -selection clipboard -t image/png >/dev/null")) s.SkipWithError("xclip failed");
}

}  // namespace

BENCHMARK(clip_watch_ours)->Name("clip_watch_idle_picture:ours")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(clip_watch_xclip)->Name("clip_watch_idle_picture:ref:xclip")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
