// The front end's list commands against a real programs folder, and a list file that does not read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace list_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path list_file(AppHarness& h) { return h.app().dirs().data / "programs/installed.json"; }

json stored(AppHarness& h) { return json::parse(slurp(list_file(h))); }

TEST(ProgramList, SyncAddsValidNewItemsAndDropsUnlisted) {
    AppHarness h;
    auto a = h.call("program_installed_sync", json{{"items", json::array({
        {{"id", "dev.alpha"}, {"version", std::string(70, 'v')}, {"platform", std::string(40, 'p')},
         {"name", "A\x01" "B" + std::string(100, 'n')}},
        {{"id", "dev.alpha"}, {"version", "2"}, {"platform", "x"}},
        {{"id", "dev.Upper"}, {"version", "1"}, {"platform", "x"}},
        {{"id", "dev.beta"}, {"version", "1"}, {"platform", "linux-appimage"}, {"name", nullptr}},
    })}}.dump());
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json, "null");
    auto s = stored(h);
    ASSERT_EQ(s["programs"].size(), 2u) << s.dump();
    const auto& alpha = s["programs"]["dev.alpha"];
    EXPECT_EQ(alpha["version"], std::string(64, 'v'));
    EXPECT_EQ(alpha["platform"], std::string(32, 'p'));
    EXPECT_EQ(alpha["name"], "AB" + std::string(78, 'n'));
    EXPECT_TRUE(s["programs"]["dev.beta"]["name"].is_null());

    // Meta: the version must match; a run mode outside the two is ignored; an unparsable widget removes it.
    EXPECT_EQ(h.call("program_installed_meta", json{{"id", "dev.beta"}, {"version", "2"}, {"runMode", "external"}}.dump()).json,
              "false");
    EXPECT_EQ(h.call("program_installed_meta",
                     json{{"id", "dev.beta"}, {"version", "1"}, {"runMode", "external"}, {"name", "Beta\n"},
                          {"widget", {{"extensionId", "ext.one"}, {"widgetId", "w-1"}}}}
                         .dump())
                  .json,
              "true");
    s = stored(h);
    EXPECT_EQ(s["programs"]["dev.beta"]["runMode"], "external");
    EXPECT_EQ(s["programs"]["dev.beta"]["name"], "Beta");
    EXPECT_EQ(h.call("program_installed_meta",
                     json{{"id", "dev.beta"}, {"version", "1"}, {"runMode", "weird"}, {"widget", {{"kind", "x"}}}}.dump())
                  .json,
              "true");
    s = stored(h);
    EXPECT_EQ(s["programs"]["dev.beta"]["runMode"], "external");
    EXPECT_TRUE(s["programs"]["dev.beta"]["widget"].is_null());

    // A second sync keeps the listed record as it was and drops the rest.
    ASSERT_TRUE(h.call("program_installed_sync",
                       json{{"items", json::array({{{"id", "dev.beta"}, {"version", "9"}, {"platform", "x"}}})}}.dump())
                    .resolved);
    s = stored(h);
    ASSERT_EQ(s["programs"].size(), 1u);
    EXPECT_EQ(s["programs"]["dev.beta"]["version"], "1");
    EXPECT_EQ(h.call("program_installed_forget", R"({"id":"dev.beta"})").json, "null");
    EXPECT_TRUE(stored(h)["programs"].empty());
}

TEST(ProgramList, ArgumentFaultsAreRefused) {
    AppHarness h;
    for (const auto* body : {R"({"items":{}})", R"({"items":[{"id":"a","version":"1"}]})",
                             R"({"items":[{"id":"a","version":1,"platform":"x"}]})", R"({})"}) {
        auto a = h.call("program_installed_sync", body);
        EXPECT_FALSE(a.resolved) << body;
        EXPECT_NE(a.json.find("program_installed_sync"), std::string::npos) << a.json;
    }
    EXPECT_FALSE(fs::exists(list_file(h)));
}

// A list that does not read is kept aside whole, never overwritten unread.
TEST(ProgramList, CorruptFileIsMovedAsideNotOverwritten) {
    const std::vector<std::string> bad = {
        "{\"programs\":{\"a\":{\"id\":\"a\",\"version\":\"1\",\"platform\":\"x\"}}} trailing",
        "{\"programs\":{},\"programs\":{}}",
        "[{}]",
        "[{}, {}, {}]",
        std::string("\x00\x01\xfe", 3),
        "{\"programs\":{\"a\":{\"id\":\"a\",\"version\":\"1\",\"platform\":\"x\",\"launch\":{\"os\":\"plan9\"}}}}",
    };
    for (const auto& text : bad) {
        AppHarness h;
        fs::create_directories(list_file(h).parent_path());
        std::ofstream(list_file(h), std::ios::binary) << text;
        auto a = h.call("program_installed_sync",
                        json{{"items", json::array({{{"id", "dev.fresh"}, {"version", "1"}, {"platform", "x"}}})}}.dump());
        EXPECT_EQ(a.json, "null");
        const auto aside = fs::path(list_file(h).string() + ".corrupt-1");
        ASSERT_TRUE(fs::exists(aside)) << text;
        EXPECT_EQ(slurp(aside), text);
        EXPECT_EQ(stored(h)["programs"].size(), 1u);
        // The snapshot behind the status of all programs reports a failed read, never an empty list.
        std::ofstream(list_file(h), std::ios::binary) << text;
        auto all = h.call("program_status_all");
        EXPECT_FALSE(all.resolved) << all.json;
        EXPECT_TRUE(fs::exists(list_file(h).string() + ".corrupt-2"));
    }
}

// A list that cannot be read at all (here a folder in its place) is not replaced by a save.
TEST(ProgramList, UnreadableFileRefusesTheSave) {
    AppHarness h;
    fs::create_directories(list_file(h));
    std::ofstream(list_file(h) / "inside") << "kept";
    auto a = h.call("program_installed_forget", R"({"id":"x"})");
    EXPECT_NE(a.json.find("list_unreadable"), std::string::npos) << a.json;
    EXPECT_TRUE(fs::is_directory(list_file(h)));
    EXPECT_EQ(slurp(list_file(h) / "inside"), "kept");
}

TEST(ProgramList, PositionalFormReads) {
    AppHarness h;
    fs::create_directories(list_file(h).parent_path());
    std::ofstream(list_file(h)) << R"([{"p":{"id":"p","version":"3","platform":"linux-appimage"}},{"p":"home:launch"}])";
    auto a = h.call("program_home_status", R"({"id":"p"})");
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(json::parse(a.json)["version"], "3");
    // The next save writes the object form and keeps the consent.
    EXPECT_EQ(h.call("program_installed_meta", R"({"id":"p","version":"3","name":"P"})").json, "true");
    auto s = stored(h);
    EXPECT_EQ(s["openAllowed"]["p"], "home:launch");
    EXPECT_EQ(s["programs"]["p"]["name"], "P");
}

TEST(ProgramList, ListingShowsTheRecordsInIdOrderToTheMainWindowOnly) {
    AppHarness h;
    EXPECT_EQ(h.call("program_installed_list").json, "[]");
    fs::create_directories(list_file(h).parent_path());
    std::ofstream(list_file(h)) << R"({"programs":{
        "dev.zeta":{"id":"dev.zeta","version":"2.1","platform":"linux-appimage","installedAt":7,"name":"<b>Zeta</b>",
                    "processName":"zeta","launch":{"os":"linux","desktopId":"dev.zeta.desktop"},
                    "ui":{"endpoint":{"transport":"http","port":8080,"handshake":"env"}},"background":{"args":["--bg"]},"runMode":"embedded",
                    "bridge":{"source":"service","protocol":"jsonl-v1","transport":"unix","path":"runtime:zeta.sock",
                              "methods":[{"name":"list","readOnly":true,"remote":true},{"name":"wipe","readOnly":false},
                                         {"name":"sync","readOnly":false,"remote":true}]}},
        "dev.beta":{"id":"dev.beta","version":"1","platform":"linux-appimage",
                    "bridge":{"source":"service","protocol":"jsonl-v1","transport":"pipe","pipe":"\\\\.\\pipe\\beta",
                              "methods":[{"name":"list","readOnly":true,"remote":true}]}},
        "dev.alpha":{"id":"dev.alpha","version":"1","platform":"linux-appimage"}}})";
    auto a = h.call("program_installed_list");
    ASSERT_TRUE(a.resolved) << a.json;
    // Remote methods: only those the signed bridge marks remote, and none of a bridge this system cannot
    // reach (a Windows pipe).
    EXPECT_EQ(json::parse(a.json), json::parse(R"([
        {"id":"dev.alpha","name":null,"version":"1","platform":"linux-appimage","installedAt":0,
         "ui":false,"background":false,"runMode":null,"remoteMethods":[]},
        {"id":"dev.beta","name":null,"version":"1","platform":"linux-appimage","installedAt":0,
         "ui":false,"background":false,"runMode":null,"remoteMethods":[]},
        {"id":"dev.zeta","name":"<b>Zeta</b>","version":"2.1","platform":"linux-appimage","installedAt":7,
         "ui":true,"background":true,"runMode":"embedded","remoteMethods":["list","sync"]}])"));
    auto other = h.call("program_installed_list", "{}", "ext-acme");
    EXPECT_FALSE(other.resolved);
    EXPECT_EQ(other.json, R"("forbidden")");
}

TEST(ProgramList, ListingOfAnUnreadableFileFailsInsteadOfShowingNone) {
    AppHarness h;
    fs::create_directories(list_file(h));  // a folder where the file should be: it cannot be read
    auto a = h.call("program_installed_list");
    EXPECT_FALSE(a.resolved) << a.json;
}

}  // namespace list_commands_test
}  // namespace velorn::test
