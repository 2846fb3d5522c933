// runtime.json's text form, its reading rules and the restart budget.

#include <gtest/gtest.h>

#include <fstream>

#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace runtime_store_test {

namespace fs = std::filesystem;
using namespace app::programs::ui;
using std::chrono::seconds;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RuntimeStore, WritesItsTextFormAndKeepsOnlyWhatItKnows) {
    TempDir dir;
    ProgramProcesses tables;
    std::ofstream(dir / "runtime.json") << R"({"future":1,"bgOn":["b"],"bgPids":{"old":[7,"/x"]}})";
    ASSERT_TRUE(runtime_update(tables, dir.path(), [](RtStore& s) {
        s.bgOn.insert("a");
        s.bgOn.insert("b");
        s.bgPids["p"] = BgPid{12, "/apps/p/part", 345};
    }));
    EXPECT_EQ(slurp(dir / "runtime.json"), "{\n  \"uiOk\": [],\n  \"bgOk\": [],\n  \"bgOn\": [\n    \"a\",\n    \"b\"\n  ],\n"
                                           "  \"bgPids\": {\n    \"old\": [\n      7,\n      \"/x\"\n    ],\n"
                                           "    \"p\": [\n      12,\n      \"/apps/p/part\",\n      345\n    ]\n  },\n"
                                           "  \"bgLogin\": []\n}");
    const auto back = runtime_load(tables, dir.path());
    EXPECT_EQ(back.bgPids.at("old"), (BgPid{7, "/x", std::nullopt}));  // the older two-element form
    EXPECT_EQ(back.bgPids.at("p"), (BgPid{12, "/apps/p/part", 345}));
}

TEST(RuntimeStore, AnInvalidFileIsSetAsideNotSilentlyLost) {
    TempDir dir;
    ProgramProcesses tables;
    for (const char* bad : {R"({"uiOk":["a"],"uiOk":["b"]})", "not json", R"({"bgOk":"a"})"}) {
        std::ofstream(dir / "runtime.json") << bad;
        EXPECT_EQ(runtime_load(tables, dir.path()), RtStore{}) << bad;
        ASSERT_TRUE(runtime_update(tables, dir.path(), [](RtStore& s) { s.uiOk.insert("n"); }));
        EXPECT_EQ(runtime_load(tables, dir.path()).uiOk, std::set<std::string>{"n"});
    }
    EXPECT_EQ(slurp(dir / "runtime.json.corrupt-1"), R"({"uiOk":["a"],"uiOk":["b"]})");
    EXPECT_EQ(slurp(dir / "runtime.json.corrupt-3"), R"({"bgOk":"a"})");
}

TEST(RuntimeStore, AFailedWriteIsReported) {
    TempDir dir;
    ProgramProcesses tables;
    std::ofstream(dir / "file") << "x";  // a file where the programs folder should be
    EXPECT_FALSE(runtime_update(tables, dir / "file", [](RtStore& s) { s.uiOk.insert("n"); }));
    EXPECT_EQ(runtime_load(tables, dir / "file"), RtStore{});
}

TEST(RestartBudget, ThreeInAnyTenMinutes) {
    const std::chrono::steady_clock::time_point t0{seconds(1000)};
    RestartTimes q;
    EXPECT_TRUE(restart_budget_take(q, t0));
    EXPECT_TRUE(restart_budget_take(q, t0 + seconds(100)));
    EXPECT_TRUE(restart_budget_take(q, t0 + seconds(200)));
    EXPECT_FALSE(restart_budget_take(q, t0 + seconds(300)));
    EXPECT_EQ(q.size(), 3u);  // a refusal records nothing
    EXPECT_FALSE(restart_budget_take(q, t0 + seconds(599) + std::chrono::milliseconds(900)));
    EXPECT_TRUE(restart_budget_take(q, t0 + seconds(600)));  // exactly 600 s old: dropped
    EXPECT_EQ(q.size(), 3u);
    RestartTimes ahead{t0 + seconds(50), t0 + seconds(60), t0 + seconds(70)};
    EXPECT_FALSE(restart_budget_take(ahead, t0));  // instants after now count as 0 s old
}

}  // namespace runtime_store_test
}  // namespace velorn::test
