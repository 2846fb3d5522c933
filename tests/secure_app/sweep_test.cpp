#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
