#include "core/src/base/log.hpp"
#include "core/src/base/log_burst.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

TEST(Log, BeforeInitLinesGoToStandardErrorWithPrefix) {
    ASSERT_FALSE(log::is_up());
    testing::internal::CaptureStderr();
    log::Target{"core::test"}.info("sync: {} dosya", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[velorn] sync: 3 dosya\n");
}

TEST(Log, TextFromOutsideCannotStartALineOfItsOwn) {
    testing::internal::CaptureStderr();
    log::Target{"core::test"}.warn("ssh: sunucu: {}", "bye\r\n2026-12-29T04:00:00.000 error [app] forged\x1b[2J\x7f\tend");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[velorn] ssh: sunucu: bye\\r\\n2026-12-29T04:00:00.000 error [app] forged\\x1b[2J\\x7f\tend\n");
}

TEST(Log, FileGetsTargetAndTextAndStaysUnderTheCap) {
    test::TempDir dir;
    const auto file = dir / "logs/velorn.log";
    log::init({.file = file, .to_stdout = false, .max_file_bytes = 10'000});
    const log::Target target{"app_lib::kvm::relay"};
    target.debug("kvm: not at info level");
    for (int i = 0; i < 500; ++i) target.info("kvm: satır {}", i);
    log::flush();
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("[app_lib::kvm::relay] kvm: satır 499"), std::string::npos);
    EXPECT_EQ(text.find("not at info level"), std::string::npos);
    EXPECT_LE(std::filesystem::file_size(file), 10'000u);
}

// Threads that live to the end of the process (a runtime nobody joins, a test's shared desktop) still
// log while the process exits: the logger outlives them, so the exit runs through cleanly.
TEST(LogDeathTest, LinesWrittenWhileTheProcessExits) {
    test::TempDir dir;
    const auto file = dir / "logs/velorn.log";
    EXPECT_EXIT(
        {
            log::init({.file = file, .to_stdout = false});
            std::atomic<bool> writing{false};
            for (int i = 0; i < 4; ++i) {
                std::thread([&writing, i] {
                    const log::Target target{"core::test"};
                    for (;;) {
                        target.info("exit: satır {}", i);
                        writing.store(true);
                    }
                }).detach();
            }
            while (!writing.load()) std::this_thread::yield();
            std::exit(7);
        },
        testing::ExitedWithCode(7), "");
}

// The log tells what the user did, where and with whom: its folder is this user's alone and so is every
// file in it, the current one and the one kept after a rotation, even where an earlier run left the
// folder and its file open to others. Run in a fresh process, as the logger starts once per process.
TEST(LogDeathTest, FilesAndTheirFolderAreClosedToOtherUsers) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const auto folder = dir / "state/logs";
    EXPECT_EXIT(
        {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
            std::ofstream(folder / "velorn.log") << "an earlier run's line\n";
            ::chmod((folder / "velorn.log").c_str(), 0644);
            log::init({.file = folder / "velorn.log", .to_stdout = false, .max_file_bytes = 4'000});
            for (int i = 0; i < 200; ++i) log::Target{"core::test"}.info("ssh: {} satır {}", "host.example", i);
            log::flush();
            const auto mode = [](const std::filesystem::path& p) {
                struct stat st {};
                return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
            };
            std::fprintf(stderr, "folder %o current %o kept %o\n", mode(folder), mode(folder / "velorn.log"),
                         mode(folder / "velorn.1.log"));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "folder 700 current 600 kept 600\n");
    GTEST_FLAG_SET(death_test_style, style);
}

// Two lines per ten seconds: the events past them are counted and the count handed over once, with
// the first event of a later interval or when asked for.
TEST(LogBurst, LogsTheFirstFewOfAnIntervalAndCountsTheRest) {
    using std::chrono::seconds;
    log::LogBurst burst(2, seconds(10));
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
    EXPECT_FALSE(burst.interval_end());
    const struct {
        int at;
        bool log;
        std::uint64_t unlogged;
    } events[] = {{0, true, 0}, {1, true, 0}, {2, false, 0}, {9, false, 0}, {10, true, 2},
                  {11, true, 0}, {12, false, 0}, {40, true, 1}};
    for (const auto& e : events) {
        const auto got = burst.take(t0 + seconds(e.at));
        EXPECT_EQ(got.log, e.log) << e.at;
        EXPECT_EQ(got.unlogged, e.unlogged) << e.at;
    }
    EXPECT_EQ(burst.interval_end(), t0 + seconds(50));
    EXPECT_EQ(burst.take_unlogged(), 0u);
    burst.take(t0 + seconds(41));
    burst.take(t0 + seconds(42));
    burst.take(t0 + seconds(43));
    EXPECT_EQ(burst.take_unlogged(), 2u);
    EXPECT_EQ(burst.take_unlogged(), 0u);
    EXPECT_EQ(burst.take(t0 + seconds(50)).unlogged, 0u) << "counted once";
}

}  // namespace
}  // namespace velorn
