#include "core/src/fs/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/killed_at_move.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::fs {
namespace {

std::string slurp(const std::filesystem::path& p) { return read_file(p).value(); }

std::vector<std::string> temp_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

TEST(AtomicWrite, CreatesTheFolderChainAndReplacesWhole) {
    test::TempDir dir;
    const auto target = dir / "a/b/c/state.json";
    ASSERT_TRUE(core_write_file_atomic(target, std::string(1000, 'x')));
    ASSERT_TRUE(core_write_file_atomic(target, "short"));
    EXPECT_EQ(slurp(target), "short");
    EXPECT_TRUE(temp_files(target.parent_path()).empty());
}

TEST(AtomicWrite, ZeroBytesLeavesAnEmptyFile) {
    test::TempDir dir;
    ASSERT_TRUE(core_write_file_atomic(dir / "empty", ""));
    EXPECT_TRUE(std::filesystem::exists(dir / "empty"));
    EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST(AtomicWrite, PathsWithoutParentAreInvalid) {
    for (const char* p : {"", "/", "relative.json"}) {
        auto r = core_write_file_atomic(p, "x");
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().text(), "geçersiz yol") << p;
    }
}

TEST(AtomicWrite, TempNameForm) {
    EXPECT_EQ(temp_sibling_name(0x00c0ffee12345678ull), ".00c0ffee12345678.tmp");
    EXPECT_EQ(temp_sibling_name(0), ".0000000000000000.tmp");
}

TEST(AtomicWrite, FailedMoveRemovesTheTempAndKeepsTheTarget) {
    test::TempDir dir;
    const auto target = dir / "occupied";
    std::filesystem::create_directories(target / "child");  // a non-empty folder cannot be replaced
    auto r = core_write_file_atomic(target, "data");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("(os error "), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(target / "child"));
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(AtomicWrite, FullDiskKeepsOldContentAndRemovesTemp) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(core_write_file_atomic(target, "old"));
    // The child may write no more than 1 KiB per file: the write fails as on a full disk.
    const int status = test::run_with_file_size_limit(1024, [&] {
        auto r = core_write_file_atomic(target, std::string(4096, 'n'));
        return !r && r.error().text().find("(os error 27)") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "the write did not fail with EFBIG";
    EXPECT_EQ(slurp(target), "old");
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A file of that name without the writer's mark may be another program's: it stays.
TEST(AtomicWrite, UnmarkedTempIsLeftAlone) {
    test::TempDir dir;
    std::ofstream(dir / ".0123456789abcdef.tmp") << "stale";
    ASSERT_TRUE(core_write_file_atomic(dir / "f", "new"));
    EXPECT_EQ(slurp(dir / "f"), "new");
    EXPECT_EQ(slurp(dir / ".0123456789abcdef.tmp"), "stale");
}

// The first write into a folder removes the temporary files of writers that were killed mid-write;
// a running writer's stays, and the written file keeps no mark.
TEST(AtomicWrite, ADeadWritersTempGoesWithTheNextWrite) {
    test::TempDir dir;
    const std::string mark = this_process_mark();
    const std::string boot = mark.substr(0, mark.find(' '));
    struct Case {
        const char* name;
        std::string owner;
        bool stays;
    };
    const std::vector<Case> cases{
        {".0123456789abcdef.tmp", boot + " " + std::to_string(::getpid()) + " 0", false},  // an earlier process
        {".00000000000000aa.tmp", "00000000-0000-0000-0000-000000000000 1 1", false},       // an earlier boot
        {".fedcba9876543210.tmp", mark, true},                                               // running
        {"kept.0123456789abcdef.tmp", boot + " " + std::to_string(::getpid()) + " 0", true}, // not a temp name
    };
    for (const auto& c : cases) {
        std::ofstream(dir / c.name) << "partial";
        if (::setxattr((dir / c.name).c_str(), "user.velorn.part-owner", c.owner.data(), c.owner.size(), 0) != 0)
            GTEST_SKIP() << "no user attributes on " << dir.path();
    }
    ASSERT_TRUE(core_write_file_atomic(dir / "f", "new"));
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.stays) << c.name;
    char buf[256];
    EXPECT_LT(::getxattr((dir / "f").c_str(), "user.velorn.part-owner", buf, sizeof buf), 0);
}

// A folder under a temporary file's name is no writer's part, whatever its "owner" file says: an
// atomic write into a folder the user chose leaves it and its files alone.
TEST(AtomicWrite, AFolderUnderATempNameStaysWithTheNextWrite) {
    test::TempDir dir;
    const auto folder = dir / ".00000000000000cc.tmp";
    std::filesystem::create_directory(folder);
    std::ofstream(folder / "owner") << "00000000-0000-0000-0000-000000000000 1 1\n";  // an earlier boot
    std::ofstream(folder / "notes") << "kept";
    ASSERT_TRUE(core_write_file_atomic(dir / "f", "new"));
    EXPECT_EQ(slurp(folder / "notes"), "kept");
    EXPECT_TRUE(std::filesystem::exists(folder / "owner"));
}

// A folder that could not be listed (no descriptor left) is swept by a later call.
TEST(AtomicWrite, AFolderNotListedForWantOfDescriptorsIsSweptLater) {
    test::TempDir dir;
    const std::string name = ".00000000000000bb.tmp";
    const std::string owner = "00000000-0000-0000-0000-000000000000 1 1";  // an earlier boot
    std::ofstream(dir / name) << "partial";
    if (::setxattr((dir / name).c_str(), "user.velorn.part-owner", owner.data(), owner.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on " << dir.path();
    const auto is_temp = [](std::string_view n) { return n.ends_with(".tmp"); };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child takes every descriptor below a low limit, then gives two back (the listing's and
        // the file's).
        const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const rlimit low{64, 64};
        if (dir_fd < 0 || dir_fd >= 63 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
        int last = -1;
        for (int fd; (fd = ::dup(dir_fd)) >= 0;) last = fd;
        remove_dead_writers_at(dir_fd, is_temp);
        if (!std::filesystem::exists(dir / name)) ::_exit(3);
        ::close(last);
        ::close(last - 1);
        remove_dead_writers_at(dir_fd, is_temp);
        ::_exit(std::filesystem::exists(dir / name) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: never swept again, 2: set-up, 3: swept without a descriptor";
}

// A writer killed mid-write (the file-size limit's signal, as a crash) leaves its marked temporary
// file; the next process's first write into the folder removes it and keeps the target whole.
TEST(AtomicWrite, AWriterKilledMidWriteLeavesATempTheNextProcessRemoves) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    std::ofstream(target) << "old";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit no_core{0, 0}, limit{65536, 65536};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)core_write_file_atomic(target, std::string(1 << 20, 'n'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    const auto left = temp_files(dir.path());
    ASSERT_EQ(left.size(), 1u);
    char buf[256];
    if (::getxattr((dir / left[0]).c_str(), "user.velorn.part-owner", buf, sizeof buf) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on " << dir.path();
    EXPECT_EQ(slurp(target), "old");

    ASSERT_TRUE(core_write_file_atomic(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A writer killed as it renames its temporary file into place leaves it marked: the next process's
// first write into the folder removes it.
TEST(AtomicWrite, AWriterKilledAtTheRenameLeavesAMarkedTemp) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    std::ofstream(target) << "old";
    ASSERT_TRUE(test::run_killed_at_move([&] { (void)core_write_file_atomic(target, "new"); }));
    const auto left = temp_files(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(slurp(target), "old");
    char buf[256];
    if (::getxattr((dir / left[0]).c_str(), "user.velorn.part-owner", buf, sizeof buf) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on " << dir.path();
    EXPECT_EQ(part_writer_running(dir / left[0]), false);

    ASSERT_TRUE(core_write_file_atomic(target, "newer"));
    EXPECT_EQ(slurp(target), "newer");
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeContent) {
    test::TempDir dir;
    const auto target = dir / "f";
    const std::string a(200'000, 'a'), b(150'000, 'b');
    std::thread t1([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(core_write_file_atomic(target, a));
    });
    std::thread t2([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(core_write_file_atomic(target, b));
    });
    t1.join();
    t2.join();
    const std::string got = slurp(target);
    EXPECT_TRUE(got == a || got == b);
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A writer killed at random moments: the file always holds one complete version.
TEST(AtomicWrite, SurvivesACrashMidWrite) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    const std::string a(3'000'000, 'a'), b(2'000'000, 'b');
    ASSERT_TRUE(core_write_file_atomic(target, a));
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0;; ++i) (void)core_write_file_atomic(target, i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round % 40));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string got = slurp(target);
        ASSERT_TRUE(got == a || got == b) << "torn file of " << got.size() << " bytes in round " << round;
    }
}

// Writes of new files while another thread creates folders: the folders keep the umask's bits off.
// On a memory file system where it can (flushes cost nothing there, so the writes come quickly).
TEST(AtomicWrite, NewFilesLeaveTheUmaskOfOtherThreadsAlone) {
    test::TempDir fallback;
    char shm[] = "/dev/shm/velorn-umask-XXXXXX";
    const bool in_memory = ::mkdtemp(shm) != nullptr;
    const std::filesystem::path dir = in_memory ? std::filesystem::path(shm) : fallback.path();
    const mode_t saved = ::umask(022);
    std::atomic<bool> done{false};
    std::atomic<int> open_to_others{0};
    std::thread maker([&] {
        const auto folder = dir / "made";
        while (!done.load() && open_to_others.load() == 0) {
            struct stat st {};
            if (::mkdir(folder.c_str(), 0777) != 0 || ::stat(folder.c_str(), &st) != 0) continue;
            if (st.st_mode & 022) ++open_to_others;
            ::rmdir(folder.c_str());
        }
    });
    bool written = true;
    for (int i = 0; i < 5'000 && written && open_to_others.load() == 0; ++i)
        written = core_write_file_atomic(dir / "states" / std::to_string(i), "x").has_value();
    done.store(true);
    maker.join();
    ::umask(saved);
    if (in_memory) std::filesystem::remove_all(dir);
    EXPECT_TRUE(written);
    EXPECT_EQ(open_to_others.load(), 0);
}

TEST(AtomicWrite, PrivateModeAndKeptMode) {
    test::TempDir dir;
    ASSERT_TRUE(core_write_file_atomic(dir / "secret", "k", FileMode::Private));
    struct stat st {};
    ::stat((dir / "secret").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod((dir / "secret").c_str(), 0640);
    ASSERT_TRUE(core_write_file_atomic(dir / "secret", "k2"));
    ::stat((dir / "secret").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const mode_t saved = ::umask(027);
    ASSERT_TRUE(core_write_file_atomic(dir / "new", "n"));
    ::umask(saved);
    ::stat((dir / "new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace velorn::core::fs
