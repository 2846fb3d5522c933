// The microphone settings file: what reads, what falls back to the defaults, and the written bytes.

#include "app/src/link/mic/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_home.hpp"

namespace mic_settings_test {

using namespace velorn::app::link::mic;
using velorn::test::TempDir;

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(MicSettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    EXPECT_EQ(mic_settings_load_file(dir.path()), MicSettings{});
    EXPECT_FALSE(std::filesystem::exists(dir / k_mic_settings_file));
}

TEST(MicSettingsFile, ReadingTable) {
    struct Case {
        const char* text;
        MicSettings want;
    };
    const MicSettings defaults{};
    const Case cases[] = {
        {R"({"targets": [5]})", {false, {5}}},
        {" {\"enabled\": true, \"targets\": [-3, 9223372036854775807], \"other\": 1}\n ",
         {true, {-3, 9223372036854775807}}},
        {R"([true, [7, 8]])", {true, {7, 8}}},
        {R"({})", defaults},
        // Each of these makes the whole file count as absent.
        {R"({"enabled": "true", "targets": [5]})", defaults},
        {R"({"enabled": true, "targets": [1.5]})", defaults},
        {R"({"enabled": true, "enabled": true, "targets": [5]})", defaults},
        {R"({"enabled": true, "targets": [9223372036854775808]})", defaults},
        {R"({"enabled": true, "targets": 5})", defaults},
        {R"({"enabled": true} x)", defaults},
        {R"([true])", defaults},
        {R"("enabled")", defaults},
        {"", defaults},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_all(dir / k_mic_settings_file, c.text);
        EXPECT_EQ(mic_settings_load_file(dir.path()), c.want) << c.text;
        EXPECT_EQ(read_all(dir / k_mic_settings_file), c.text) << "the file stays as it was";
    }
}

TEST(MicSettingsFile, WrittenBytes) {
    EXPECT_EQ(mic_settings_serialise({}), "{\n  \"enabled\": false,\n  \"targets\": []\n}");
    EXPECT_EQ(mic_settings_serialise({true, {5, -2}}),
              "{\n  \"enabled\": true,\n  \"targets\": [\n    5,\n    -2\n  ]\n}");
}

TEST(MicSettingsFile, SaveCreatesTheFolderAndReadsBack) {
    TempDir dir;
    const auto folder = dir / "a" / "link";
    const MicSettings s{true, {42, 7}};
    ASSERT_TRUE(mic_settings_save(folder, s));
    EXPECT_EQ(read_all(folder / k_mic_settings_file), mic_settings_serialise(s));
    EXPECT_EQ(mic_settings_load_file(folder), s);
    ASSERT_TRUE(mic_settings_save(folder, MicSettings{}));
    EXPECT_EQ(mic_settings_load_file(folder), MicSettings{});
    // Only the file itself: no temporary left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

}  // namespace mic_settings_test
