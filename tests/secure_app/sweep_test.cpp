#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "app/src/secure/file_commands.hpp"
#include "tests/support/temp_home.hpp"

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

    velorn::app::secure::secure_temp_sweep(cache.path(), now - std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(old_upload));
    EXPECT_FALSE(fs::exists(old_secure));
    EXPECT_TRUE(fs::exists(record));
    EXPECT_TRUE(fs::exists(new_upload));
    EXPECT_TRUE(fs::exists(new_secure));
}

// A record's name on something that is no regular file (a pipe, whose open waits for a writer) is
// passed over: the sweep ends, and the file commands that wait for it go on.
TEST(SecureTempSweep, APipeNamedAsARecordDoesNotHoldIt) {
    velorn::test::TempDir cache;
    fs::create_directories(cache.path() / "uploads");
    const auto pipe = cache.path() / "uploads" / "p.resume.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto now = fs::file_time_type::clock::now();
    auto swept = std::async(std::launch::async, [&] { velorn::app::secure::secure_temp_sweep(cache.path(), now); });
    const bool ended = swept.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // Lets the open that waits for a writer go, so the sweep can end.
        if (const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    }
    swept.get();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(fs::exists(fs::symlink_status(pipe)));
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

    velorn::app::secure::secure_temp_sweep(cache.path(), now - std::chrono::hours(1),
                                           velorn::app::secure::TempSweep::SignOut);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(cache.path() / c.folder / c.name), !c.taken) << c.folder << "/" << c.name;
    }
    std::ifstream in(peek);
    const std::string left{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(left, std::string(11, '\0'));
}

}  // namespace
