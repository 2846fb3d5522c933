#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "app/src/secure/area/file_commands.hpp"
#include "core/src/secure/area/command_helpers.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace sweep_test {

// A folder whose listing fails (EIO) once it has given one entry, as on a failing disk or a network
// file system; nothing else makes a listing fail part way for root, who reads every folder.
std::atomic<bool> g_listing_fails{false};
std::mutex g_listing_mutex;
std::string g_failing_folder;  // guarded by g_listing_mutex, as is g_listed
std::set<DIR*> g_listed;

void fail_listing_of(const std::filesystem::path& folder) {
    std::lock_guard lock(g_listing_mutex);
    g_failing_folder = std::filesystem::canonical(folder).string();
    g_listed.clear();
    g_listing_fails = true;
}

struct ListingsRecover {
    ~ListingsRecover() { g_listing_fails = false; }
};

// The first listing of a folder trades names with a link beside it once it has begun, as a program
// racing the sweep could: `<folder>` is then the link, `<folder>.link` the folder being listed.
std::atomic<bool> g_swap_armed{false};
std::string g_swap_folder;  // guarded by g_listing_mutex

void swap_at_listing(const std::filesystem::path& folder, const std::filesystem::path& outside) {
    std::filesystem::create_directory_symlink(outside, std::filesystem::path(folder) += ".link");
    std::lock_guard lock(g_listing_mutex);
    g_swap_folder = std::filesystem::canonical(folder).string();
    g_swap_armed = true;
}

bool listing_of(DIR* dir, const std::string& folder) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(dir));
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == folder;
}

}  // namespace sweep_test

// Every listing of this test program goes through here (the C++ library's iterators included); only
// the folder named by fail_listing_of is touched.
extern "C" struct dirent* readdir(DIR* dir) {
    using Real = struct dirent* (*)(DIR*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
    if (sweep_test::g_swap_armed.load()) {
        std::lock_guard lock(sweep_test::g_listing_mutex);
        if (sweep_test::g_swap_armed.load() && sweep_test::listing_of(dir, sweep_test::g_swap_folder)) {
            const std::string& f = sweep_test::g_swap_folder;
            ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, (f + ".link").c_str(), RENAME_EXCHANGE);
            sweep_test::g_swap_armed = false;
        }
    }
    struct dirent* entry = real(dir);
    if (!entry || !sweep_test::g_listing_fails.load()) return entry;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) return entry;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(dir));
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0) return entry;
    std::lock_guard lock(sweep_test::g_listing_mutex);
    if (std::string(target, static_cast<std::size_t>(n)) != sweep_test::g_failing_folder) return entry;
    if (sweep_test::g_listed.insert(dir).second) return entry;
    errno = EIO;
    return nullptr;
}

namespace {

namespace fs = std::filesystem;

TEST(SecureTempSweep, WipesWhatAnEarlierRunLeftOnly) {
    velorn::test::TempDir cache;
    const auto now = fs::file_time_type::clock::now();
    auto file = [&](const char* folder, const char* name, fs::file_time_type when) {
        fs::create_directories(cache.path() / folder);
        const auto path = cache.path() / folder / name;
        std::ofstream(path) << "bytes";
        fs::last_write_time(path, when);
        return path;
    };
    const auto old_upload = file("uploads", "a1", now - std::chrono::hours(1));
    const auto old_secure = file("secure", "w1", now - std::chrono::hours(1));
    const auto record = file("uploads", "a2.resume.json", now - std::chrono::hours(1));
    // Staged by this run while the sweep was still to come.
    const auto new_upload = file("uploads", "m2", now);
    const auto new_secure = file("secure", "w2", now);

    velorn::app::secure::area::secure_temp_sweep(cache.path(), now - std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(old_upload));
    EXPECT_FALSE(fs::exists(old_secure));
    EXPECT_TRUE(fs::exists(record));
    EXPECT_TRUE(fs::exists(new_upload));
    EXPECT_TRUE(fs::exists(new_secure));
}

// A folder whose listing fails part way ends its own pass only: the sweep ends (the file commands wait
// for that), and the other folder is still swept.
TEST(SecureTempSweep, AListingThatFailsPartWayEndsTheSweep) {
    velorn::test::TempDir cache;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto file = [&](const char* folder, const char* name) {
        fs::create_directories(cache.path() / folder);
        const auto path = cache.path() / folder / name;
        std::ofstream(path) << "bytes";
        fs::last_write_time(path, old);
        return path;
    };
    const auto upload = file("uploads", "a1");
    file("secure", "w1");
    file("secure", "w2");
    sweep_test::ListingsRecover restore;
    sweep_test::fail_listing_of(cache.path() / "secure");
    EXPECT_NO_THROW(
        velorn::app::secure::area::secure_temp_sweep(cache.path(), old + std::chrono::minutes(1)));
    sweep_test::g_listing_fails = false;
    EXPECT_FALSE(fs::exists(upload));
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(cache.path() / "secure")) left += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 1u) << "the entry listed before the failure is swept, the rest waits for the next start";
}

// When the records cannot all be read, any file may be one a resumable upload still sends: nothing goes.
TEST(SecureTempSweep, RecordsNotAllReadKeepEveryFile) {
    velorn::test::TempDir cache;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<fs::path> files;
    for (const char* rel : {"uploads/a1", "uploads/a2", "secure/up-0123456789abcdef"}) {
        fs::create_directories((cache.path() / rel).parent_path());
        std::ofstream(cache.path() / rel) << "bytes";
        fs::last_write_time(cache.path() / rel, old);
        files.push_back(cache.path() / rel);
    }
    sweep_test::ListingsRecover restore;
    sweep_test::fail_listing_of(cache.path() / "uploads");
    EXPECT_NO_THROW(
        velorn::app::secure::area::secure_temp_sweep(cache.path(), old + std::chrono::minutes(1)));
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
}

// A record's name on something that is no regular file (a pipe, whose open waits for a writer) is
// passed over: the sweep ends, and the file commands that wait for it go on.
TEST(SecureTempSweep, APipeNamedAsARecordDoesNotHoldIt) {
    velorn::test::TempDir cache;
    fs::create_directories(cache.path() / "uploads");
    const auto pipe = cache.path() / "uploads" / "p.resume.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto now = fs::file_time_type::clock::now();
    auto swept = std::async(std::launch::async,
                            [&] { velorn::app::secure::area::secure_temp_sweep(cache.path(), now); });
    const bool ended = swept.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // Lets the open that waits for a writer go, so the sweep can end.
        if (const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    }
    swept.get();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(fs::exists(fs::symlink_status(pipe)));
}

// A file of many gigabytes under a record's name is not taken into memory: it is not read whole, and as
// any record that could not be read it keeps every file of the uploads, while the secure folder is still
// swept. The sweep runs in a child whose memory may grow by 512 MiB at most; the file is sparse.
TEST(SecureTempSweep, AHugeRecordIsNotReadAndKeepsTheUploads) {
    velorn::test::TempDir cache;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto file = [&](const char* rel) {
        fs::create_directories((cache.path() / rel).parent_path());
        std::ofstream(cache.path() / rel) << "bytes";
        fs::last_write_time(cache.path() / rel, old);
        return cache.path() / rel;
    };
    const auto upload = file("uploads/a1");
    const auto secure = file("secure/pv-0123456789abcdef");
    const auto record = file("uploads/big.resume.json");
    fs::resize_file(record, std::uintmax_t{64} << 30);
    const int status = velorn::test::run_with_memory_limit(std::size_t{512} << 20, [&] {
        velorn::app::secure::area::secure_temp_sweep(cache.path(), old + std::chrono::minutes(1));
        return 0;
    });
    ASSERT_EQ(status, 0) << "the sweep ended abnormally";
    EXPECT_TRUE(fs::exists(upload));
    EXPECT_TRUE(fs::exists(record));
    EXPECT_FALSE(fs::exists(secure));
}

// At sign-out every staging copy and record goes, wiped: a second name of a staged file sees only
// zeros. Secure work files of other kinds, and this run's files, are not spared for being new.
TEST(SecureTempSweep, SignOutWipesEveryUploadCopyAndRecord) {
    velorn::test::TempDir cache;
    const auto now = fs::file_time_type::clock::now();
    auto file = [&](const char* folder, const char* name) {
        fs::create_directories(cache.path() / folder);
        const auto path = cache.path() / folder / name;
        std::ofstream(path) << "plain bytes";
        return path;
    };
    struct Case {
        const char* folder;
        const char* name;
        bool taken;
    };
    const Case cases[] = {
        {"uploads", "a1", true},
        {"uploads", "a2.resume.json", true},
        {"secure", "up-0123456789abcdef", true},
        {"secure", "up-0123456789ABCDEF", false},
        {"secure", "dl-0123456789abcdef", false},
    };
    for (const auto& c : cases) file(c.folder, c.name);
    const auto peek = cache.path() / "peek";
    fs::create_hard_link(cache.path() / "uploads/a1", peek);

    velorn::app::secure::area::secure_temp_sweep(cache.path(), now - std::chrono::hours(1),
                                           velorn::app::secure::area::TempSweep::SignOut);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(cache.path() / c.folder / c.name), !c.taken) << c.folder << "/" << c.name;
    }
    std::ifstream in(peek);
    const std::string left{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(left, std::string(11, '\0'));
}

// A link put in the place of a temporary folder is never followed: the sweep leaves the files of the
// folder it names as they were, and no temporary file is made there.
TEST(SecureTempSweep, ALinkInTheFoldersPlaceIsNotFollowed) {
    const struct {
        const char* folder;
        velorn::app::secure::area::TempSweep mode;
    } cases[] = {
        {"secure", velorn::app::secure::area::TempSweep::EarlierRun},
        {"secure", velorn::app::secure::area::TempSweep::SignOut},
        {"uploads", velorn::app::secure::area::TempSweep::EarlierRun},
        {"uploads", velorn::app::secure::area::TempSweep::SignOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        velorn::test::TempDir cache;
        const auto elsewhere = cache.path() / "documents";
        fs::create_directories(elsewhere);
        ::chmod(elsewhere.c_str(), 0700);
        const auto kept = elsewhere / "up-0123456789abcdef";
        std::ofstream(kept) << "the user's";
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(kept, now - std::chrono::hours(1));
        fs::create_directory_symlink(elsewhere, cache.path() / c.folder);

        velorn::app::secure::area::secure_temp_sweep(cache.path(), now, c.mode);
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "the user's");
        if (std::string_view(c.folder) == "secure") {
            EXPECT_FALSE(velorn::core::secure::area::secure_temp_path(cache.path(), "pv"));
        }
    }
}

// A link swapped in for a temporary folder while the sweep lists it is not followed either: the files of
// the folder it names stay as they were, and the folder listed is the one swept.
TEST(SecureTempSweep, ALinkSwappedInWhileListingIsNotFollowed) {
    const struct {
        const char* folder;
        velorn::app::secure::area::TempSweep mode;
    } cases[] = {
        {"secure", velorn::app::secure::area::TempSweep::EarlierRun},
        {"secure", velorn::app::secure::area::TempSweep::SignOut},
        {"uploads", velorn::app::secure::area::TempSweep::EarlierRun},
        {"uploads", velorn::app::secure::area::TempSweep::SignOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.folder << " " << static_cast<int>(c.mode));
        velorn::test::TempDir cache;
        const auto now = fs::file_time_type::clock::now();
        auto file = [&](const fs::path& dir) {
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0700);
            const auto path = dir / "up-0123456789abcdef";
            std::ofstream(path) << "bytes";
            fs::last_write_time(path, now - std::chrono::hours(1));
            return path;
        };
        const auto kept = file(cache.path() / "documents");
        file(cache.path() / c.folder);
        struct Disarm {
            ~Disarm() { sweep_test::g_swap_armed = false; }
        } disarm;
        sweep_test::swap_at_listing(cache.path() / c.folder, cache.path() / "documents");

        velorn::app::secure::area::secure_temp_sweep(cache.path(), now, c.mode);
        EXPECT_FALSE(sweep_test::g_swap_armed.load()) << "the folder was not listed";
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "bytes");
        EXPECT_FALSE(fs::exists(cache.path() / (std::string(c.folder) + ".link") / "up-0123456789abcdef"));
    }
}

}  // namespace
