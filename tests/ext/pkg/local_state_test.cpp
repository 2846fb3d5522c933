#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using namespace app::ext;

class LocalFile : public ::testing::Test {
  protected:
    fs::path root = fs::path(::testing::TempDir()) / ("ext_local_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ExtState state{root / "ext"};
    void SetUp() override { fs::remove_all(root); }
    void TearDown() override { fs::remove_all(root); }
    fs::path file_of(std::int64_t user) { return ext_data_path(state.data_dir(), user) / "local.json"; }
    void write(std::int64_t user, const std::string& text) {
        fs::create_directories(file_of(user).parent_path());
        std::ofstream(file_of(user)) << text;
    }
};

TEST_F(LocalFile, FormatIsPrettyWithAllFourKeys) {
    LocalState s;
    s.folders["a.bc"] = {"/home/u/x"};
    s.last_run["a.bc"]["every 15m"] = -5;
    EXPECT_EQ(local_state_to_text(s),
              "{\n  \"folders\": {\n    \"a.bc\": [\n      \"/home/u/x\"\n    ]\n  },\n  \"lastRun\": {\n    \"a.bc\": {\n"
              "      \"every 15m\": -5\n    }\n  },\n  \"openHosts\": {},\n  \"turnedOff\": []\n}");
    EXPECT_EQ(local_state_from_text(local_state_to_text(s)), s);
    s.turned_off = {"z.ext", "a.ext"};
    EXPECT_NE(local_state_to_text(s).find("\"turnedOff\": [\n    \"a.ext\",\n    \"z.ext\"\n  ]"), std::string::npos);
    EXPECT_EQ(local_state_from_text(local_state_to_text(s)), s);
}

TEST_F(LocalFile, ReadingTable) {
    struct Case {
        std::string text;
        bool readable;
        std::size_t folders;
    };
    const std::vector<Case> cases = {
        {R"({"folders":{"a.bc":["/x"]}})", true, 1},
        {R"({"folders":{},"lastRun":{},"openHosts":{},"fourth":1})", true, 0},
        {R"({"lastRun":{"a.bc":{"hourly":"12"}}})", false, 0},
        {R"({"folders":{},"folders":{}})", false, 0},
        {R"({"openHosts":{"a.bc":"x.com"}})", false, 0},
        {R"({"turnedOff":["a.bc","a.bc"]})", true, 0},
        {R"({"turnedOff":{"a.bc":true}})", false, 0},
        {R"({"turnedOff":["a.bc",1]})", false, 0},
        {R"([])", false, 0},
        {R"({"folders":{}} x)", false, 0},
    };
    for (const auto& c : cases) {
        auto s = local_state_from_text(c.text);
        EXPECT_EQ(s.has_value(), c.readable) << c.text;
        if (s) {
            EXPECT_EQ(s->folders.size(), c.folders) << c.text;
        }
    }
}

TEST_F(LocalFile, SignInLoadsAndSavesReplaceTheFileWhole) {
    write(7, R"({"folders":{"a.bc":["/x"]},"extra":true})");
    ASSERT_TRUE(ext_switch_user(state, 7));
    {
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.local.folders.at("a.bc"), std::vector<std::string>{"/x"});
        state.local.open_hosts["a.bc"] = {"example.com"};
    }
    ext_local_save(state);
    const std::string text = *core::fs::read_file(file_of(7));
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("example.com"), std::string::npos);
    EXPECT_FALSE(ext_switch_user(state, 7));  // the same user: nothing reloads
}

TEST_F(LocalFile, MalformedFileGivesEmptyMapsAndIsOverwrittenAtTheNextSave) {
    write(3, R"({"lastRun":{"a.bc":{"hourly":"x"}}})");
    ext_switch_user(state, 3);
    {
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.local, LocalState{});
        state.local.folders["a.bc"] = {"/y"};
    }
    ext_local_save(state);
    EXPECT_EQ(local_state_from_text(*core::fs::read_file(file_of(3)))->folders.at("a.bc"), std::vector<std::string>{"/y"});
}

TEST_F(LocalFile, SignedOutSavesNothing) {
    {
        std::lock_guard lock(state.mutex);
        state.local.folders["a.bc"] = {"/y"};
    }
    ext_local_save(state);
    EXPECT_FALSE(fs::exists(state.data_dir()));
}

// A save that runs while the user changes must never put A's maps, or the emptied maps, into B's file.
TEST_F(LocalFile, SaveDuringAUserSwitchNeverWritesIntoTheOtherUsersFile) {
    const std::string b_text = R"({"folders":{"b.bc":["/b"]},"lastRun":{},"openHosts":{}})";
    write(2, b_text);
    ext_switch_user(state, 1);
    // The switch's first half: user B stored and the maps emptied, B's file not read yet.
    {
        std::lock_guard lock(state.mutex);
        state.user_id = 2;
        ++state.user_generation;
        state.local = LocalState{};
        state.local_generation.reset();
    }
    ext_local_save(state);
    EXPECT_EQ(*core::fs::read_file(file_of(2)), b_text);

    // A and B alternate while a saver thread keeps saving: each file only ever holds its own user's maps.
    ext_switch_user(state, 1);
    {
        std::lock_guard lock(state.mutex);
        state.local.folders["a.bc"] = {"/a"};
    }
    ext_local_save(state);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        while (!stop) ext_local_save(state);
    });
    for (int i = 0; i < 200; ++i) ext_switch_user(state, i % 2 == 0 ? 2 : 1);
    stop = true;
    saver.join();
    for (const auto& [user, id] : {std::pair<std::int64_t, std::string>{1, "a.bc"}, {2, "b.bc"}}) {
        auto s = local_state_from_text(*core::fs::read_file(file_of(user)));
        ASSERT_TRUE(s) << user;
        ASSERT_EQ(s->folders.size(), 1u) << user;
        EXPECT_EQ(s->folders.begin()->first, id) << user;
    }
}

}  // namespace
}  // namespace velorn::test_ext_pkg
