// The self-test answers file: what a lookup reads from it, and what a save leaves in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/src/link/media/audio/selftest_cache.hpp"
#include "tests/support/case_folder.hpp"

namespace selftest_record_test {

namespace fs = std::filesystem;
using namespace velorn::app::link::media::audio;

class SelftestRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = velorn::test::fresh_case_folder("velorn-selftest");
    }
    void TearDown() override { fs::remove_all(folder); }
    void put(const std::string& text) { std::ofstream(folder / k_selftest_file, std::ios::binary) << text; }
    std::string text() {
        std::ifstream in(folder / k_selftest_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path folder;
};

TEST_F(SelftestRecord, Lookups) {
    EXPECT_EQ(audio_selftest_load(folder, "A"), std::nullopt);  // no file
    put(R"({"A": true, "B": "yes", "D": false, "E": null})");
    EXPECT_EQ(audio_selftest_load(folder, "A"), std::optional<bool>(true));
    EXPECT_EQ(audio_selftest_load(folder, "B"), std::nullopt);
    EXPECT_EQ(audio_selftest_load(folder, "C"), std::nullopt);
    EXPECT_EQ(audio_selftest_load(folder, "D"), std::optional<bool>(false));
    EXPECT_EQ(audio_selftest_load(folder, "E"), std::nullopt);
    put(R"([{"A": true}])");
    EXPECT_EQ(audio_selftest_load(folder, "A"), std::nullopt);
    put(R"({"A": tr)");
    EXPECT_EQ(audio_selftest_load(folder, "A"), std::nullopt);
}

TEST_F(SelftestRecord, Saves) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::string after;
    };
    const Case cases[] = {
        {"no file", std::nullopt, R"({"out":true})"},
        {"a key written again keeps its place", R"({"a": false, "out": false, "z": true})",
         R"({"a":false,"out":true,"z":true})"},
        {"another value type is replaced", R"({"out": "x"})", R"({"out":true})"},
        {"an array stays as it was", R"([1, 2])", "[1,2]"},
        {"text that is not JSON gives a new object", "not json", R"({"out":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / k_selftest_file);
        if (c.before) put(*c.before);
        audio_selftest_save(folder, "out", true);
        EXPECT_EQ(text(), c.after);
        // Replaced whole through a sibling: nothing else is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

TEST_F(SelftestRecord, AMissingFolderIsMadeAndAnUnwritableOneIgnored) {
    audio_selftest_save(folder / "deep" / "er", "out", false);
    EXPECT_EQ(audio_selftest_load(folder / "deep" / "er", "out"), std::optional<bool>(false));
    put("{}");
    // A file where the folder should be: the save fails quietly.
    audio_selftest_save(folder / k_selftest_file, "out", true);
    EXPECT_EQ(text(), "{}");
}

}  // namespace selftest_record_test
