// Crash reporting: the time from a null-pointer fault to its report on disk (a child process faults
// after the catchers are installed; the parent waits for it to die), beside a child that only writes and
// flushes a file of the same size; and the start-up check of the crash folder with 20 stored reports,
// beside grep scanning the same files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/src/crash/catchers.hpp"
#include "app/src/crash/monitor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "velorn-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// Runs `body` in a child that reports the moment before its end through a pipe; returns the time from
// that moment until the parent saw the child end.
template <class F>
double child_end_seconds(F body) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::int64_t t0 = 0;
    if (::read(fds[0], &t0, sizeof t0) != sizeof t0) t0 = 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::int64_t t1 = mono_ns();
    ::close(fds[0]);
    return t0 == 0 ? -1 : static_cast<double>(t1 - t0) / 1e9;
}

void crash_to_report_ours(benchmark::State& state) {
    const fs::path dir = temp_dir();
    for (auto _ : state) {
        fs::remove_all(dir / "crash");
        const double secs = child_end_seconds([&](int out) {
            static velorn::app::crash::CrashMonitor* monitor = nullptr;
            velorn::app::crash::CrashMonitor::Options o;
            o.data_folder = dir;
            o.heartbeat = false;
            monitor = new velorn::app::crash::CrashMonitor(o);
            monitor->start();
            velorn::app::crash::install_crash_catchers(*monitor);
            const std::int64_t t0 = mono_ns();
            (void)!::write(out, &t0, sizeof t0);
            volatile int* p = nullptr;
            (void)*p;
        });
        if (secs < 0 || !fs::exists(dir / "crash/pending")) state.SkipWithError("no report");
        state.SetIterationTime(secs);
    }
    fs::remove_all(dir);
}

void crash_to_report_ref(benchmark::State& state) {
    const fs::path dir = temp_dir();
    const std::string bytes(6000, 'r');
    for (auto _ : state) {
        const double secs = child_end_seconds([&](int out) {
            const std::int64_t t0 = mono_ns();
            (void)!::write(out, &t0, sizeof t0);
            const int fd = ::open((dir / "report.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)!::write(fd, bytes.data(), bytes.size());
            ::fsync(fd);
            ::close(fd);
            ::_exit(0);
        });
        state.SetIterationTime(secs);
    }
    fs::remove_all(dir);
}

struct Folder {
    fs::path dir = temp_dir();
    Folder() {
        const std::string session = "00112233445566778899aabbccddeeff";
        fs::create_directories(dir / "crash/pending");
        for (int i = 0; i < 20; ++i) {
            std::ofstream(dir / "crash/pending" / (std::to_string(i) + ".json"))
                << R"({"kind":"native_crash","stack":")" << std::string(4000, 's') << R"(","context":{"session":"s)"
                << i << R"("}})";
        }
    }
    ~Folder() { fs::remove_all(dir); }
    void leave_record() const {
        std::ofstream(dir / "crash/running") << R"({"session":"s19","startedMs":1,"beatMs":2})";
    }
};

void startup_check_ours(benchmark::State& state) {
    Folder f;
    for (auto _ : state) {
        f.leave_record();
        velorn::app::crash::CrashMonitor::Options o;
        o.data_folder = f.dir;
        o.heartbeat = false;
        velorn::app::crash::CrashMonitor monitor(o);
        monitor.start();
    }
}

void startup_check_ref_grep(benchmark::State& state) {
    Folder f;
    const std::string pattern = "s19";
    const std::string folder = (f.dir / "crash/pending").string();
    for (auto _ : state) {
        f.leave_record();
        pid_t pid = 0;
        const char* argv[] = {"/bin/grep", "-rlF", pattern.c_str(), folder.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, "/bin/grep", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

BENCHMARK(crash_to_report_ours)->Name("crash_to_report:ours")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(crash_to_report_ref)->Name("crash_to_report:ref:write+fsync")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(startup_check_ours)->Name("crash_startup_check_20:ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(startup_check_ref_grep)->Name("crash_startup_check_20:ref:grep")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
