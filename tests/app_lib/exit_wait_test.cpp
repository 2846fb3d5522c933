// The exit marker and the bounded wait for a previous instance that is still exiting.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/src/lib/exit_marker.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::app::lib {
namespace {

using namespace std::chrono_literals;

void write_marker(const std::filesystem::path& dir, const std::string& text) {
    std::ofstream(dir / k_exit_marker_name) << text;
}

// A child process that lives until it is killed.
struct Child {
    pid_t pid = ::fork();
    Child() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    void kill_and_reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Child() { kill_and_reap(); }
};

TEST(ExitMarker, LenientReading) {
    struct Row {
        const char* text;
        std::optional<ExitMarker> expected;
    };
    const Row rows[] = {
        {"123 456", ExitMarker{123, 456}},
        {"123\t456", ExitMarker{123, 456}},
        {"123\n456\n", ExitMarker{123, 456}},
        {"  +123   +456 extra", ExitMarker{123, 456}},
        {"123\xC2\xA0"
         "456",
         ExitMarker{123, 456}},  // a no-break space separates too
        {"4294967295 1", ExitMarker{4294967295u, 1}},
        {"4294967296 1", std::nullopt},
        {"-1 5", std::nullopt},
        {"12a 5", std::nullopt},
        {"123", std::nullopt},
        {"+ 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        auto m = parse_exit_marker(r.text);
        ASSERT_EQ(m.has_value(), r.expected.has_value()) << r.text;
        if (m) {
            EXPECT_EQ(m->pid, r.expected->pid);
            EXPECT_EQ(m->unix_ms, r.expected->unix_ms);
        }
    }
}

TEST(ExitWait, WaitsForALiveProcessUntilItEnds) {
    test::TempDir dir;
    Child child;
    ASSERT_GT(child.pid, 0);
    const test::TestClock clock;
    const auto pid = static_cast<std::uint32_t>(child.pid);
    write_marker(dir.path(), std::to_string(child.pid) + " " + std::to_string(clock.unix_millis() - 5000));
    // The process ends in the wait's first pause, once the wait has seen it alive. The test clock
    // stands still: the real process end is what stops the wait.
    int pauses = 0;
    ExitWaitOptions o;
    o.sleep = [&](std::chrono::milliseconds) {
        if (++pauses == 1) child.kill_and_reap();
    };
    const ExitWait w = wait_for_previous_instance(dir.path(), clock, o);
    EXPECT_EQ(pauses, 1);
    EXPECT_TRUE(w.waited);
    EXPECT_TRUE(w.gone);
    EXPECT_EQ(w.pid, pid);
    EXPECT_TRUE(w.line().ends_with("ms beklendi, bitti")) << w.line();
    EXPECT_FALSE(std::filesystem::exists(dir / k_exit_marker_name));
}

TEST(ExitWait, MarkersThatMustNotWait) {
    Child child;
    ASSERT_GT(child.pid, 0);
    const test::TestClock clock;
    const auto now = clock.unix_millis();
    const std::string live = std::to_string(child.pid);
    const std::string cases[] = {
        live + " " + std::to_string(now - 30'001),               // too old
        live + " " + std::to_string(now + 1),                    // from the future
        "0 " + std::to_string(now),                              // no process
        std::to_string(::getpid()) + " " + std::to_string(now),  // this process
        live,                                                    // one number only
        "not a marker",
    };
    for (const auto& text : cases) {
        test::TempDir dir;
        write_marker(dir.path(), text);
        int polls = 0;
        ExitWaitOptions o;
        o.sleep = [&](std::chrono::milliseconds) { ++polls; };
        const ExitWait w = wait_for_previous_instance(dir.path(), clock, o);
        EXPECT_FALSE(w.waited) << text;
        EXPECT_EQ(polls, 0) << text;
        EXPECT_TRUE(std::filesystem::exists(dir / k_exit_marker_name)) << text;
    }
    test::TempDir none;
    EXPECT_FALSE(wait_for_previous_instance(none.path(), clock).waited);
}

// A marker file of many gigabytes (sparse here) is no marker: it is not taken into memory, in a child
// whose memory may grow by 256 MiB at most, and nothing is waited for.
TEST(ExitWait, AHugeMarkerIsReadNoFurther) {
    const test::TestClock clock;
    test::TempDir dir;
    const auto marker = dir / k_exit_marker_name;
    write_marker(dir.path(), std::to_string(::getppid()) + " " + std::to_string(clock.unix_millis()) + " ");
    std::filesystem::resize_file(marker, std::uintmax_t{64} << 30);
    const int status = test::run_with_memory_limit(std::size_t{256} << 20, [&] {
        ExitWaitOptions o;
        o.sleep = [](std::chrono::milliseconds) { ::_exit(4); };
        return wait_for_previous_instance(dir.path(), clock, o).waited ? 3 : 0;
    });
    EXPECT_EQ(status, 0) << "3 or 4: it waited; 125: it threw (std::bad_alloc); -1: the child ended abnormally";
    EXPECT_EQ(std::filesystem::file_size(marker), std::uintmax_t{64} << 30);
}

TEST(ExitWait, MarkerExactly30SecondsOldIsHonoured) {
    test::TempDir dir;
    const test::TestClock clock;
    write_marker(dir.path(), "4242 " + std::to_string(clock.unix_millis() - 30'000));
    ExitWaitOptions o;
    bool alive = true;
    o.alive = [&](std::uint32_t pid) { return pid == 4242 && alive; };
    o.sleep = [&](std::chrono::milliseconds) { alive = false; };
    const ExitWait w = wait_for_previous_instance(dir.path(), clock, o);
    EXPECT_TRUE(w.waited);
    EXPECT_TRUE(w.gone);
}

TEST(ExitWait, GivesUpAfterTwelveSecondsAndKeepsTheMarker) {
    test::TempDir dir;
    test::TestClock clock;
    write_marker(dir.path(), "4242 " + std::to_string(clock.unix_millis()));
    ExitWaitOptions o;
    o.alive = [](std::uint32_t) { return true; };
    o.sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
    const ExitWait w = wait_for_previous_instance(dir.path(), clock, o);
    EXPECT_TRUE(w.waited);
    EXPECT_FALSE(w.gone);
    EXPECT_EQ(w.waited_ms, 12'000u);
    EXPECT_EQ(w.line(), "[velorn] önceki örnek (4242) kapanıyordu: 12000 ms beklendi, hâlâ çalışıyor");
    EXPECT_TRUE(std::filesystem::exists(dir / k_exit_marker_name));
}

TEST(ExitMarker, WrittenAsPidBlankMilliseconds) {
    test::TempDir dir;
    const test::TestClock clock;
    write_exit_marker(dir.path(), clock);
    std::ifstream in(dir / k_exit_marker_name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(::getpid()) + " " + std::to_string(clock.unix_millis()));
}

TEST(ProcessAlive, ZombieCountsAsGone) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    // Ended but not collected: a zombie until waitpid.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(pid)));
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_alive(0));
}

}  // namespace
}  // namespace velorn::app::lib
