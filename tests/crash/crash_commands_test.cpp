// The front end's crash commands through the IPC guard and the dispatcher, hostile inputs included.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/src/crash/monitor.hpp"
#include "app/src/crash/store.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace crash_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path crash_dir(AppHarness& h) { return *h.app().states().get<app::crash::CrashMonitor>()->store().folder(); }

TEST(CrashCommands, InfoCreatesOneInstallId) {
    AppHarness h;
    const auto first = json::parse(h.call("crash_info").json);
    const std::string id = first["installId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(first["platform"], "linux");
    EXPECT_EQ(first["appVersion"], "0.3.9");
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["dev"], false);
    EXPECT_EQ(json::parse(h.call("crash_info", "{}", "pip-1").json)["installId"], id);
    EXPECT_TRUE(fs::exists(crash_dir(h) / "running"));
}

// A report is stored and listed with its members in the order the page gave them.
TEST(CrashCommands, AReportKeepsItsMembersInOrder) {
    AppHarness h;
    const std::string report = R"({"n":1,"kind":"js","stack":{"z":"top","a":[{"line":3,"col":1}]}})";
    ASSERT_EQ(h.call("crash_write", R"({"report":)" + report + "}").json, "null");
    const auto listed = nlohmann::ordered_json::parse(h.call("crash_pending").json);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["report"].dump(), report);
}

TEST(CrashCommands, WriteListDeleteAndTurnOff) {
    AppHarness h;
    EXPECT_EQ(h.call("crash_write", R"({"report":"just text"})").json, "null");
    EXPECT_EQ(h.call("crash_write", R"({"report":{"kind":"js","n":1}})").json, "null");
    auto listed = json::parse(h.call("crash_pending").json);
    ASSERT_EQ(listed.size(), 2u);
    std::set<std::string> bodies;
    for (auto& item : listed) bodies.insert(item["report"].dump());
    EXPECT_EQ(bodies, (std::set<std::string>{R"("just text")", R"({"kind":"js","n":1})"}));
    EXPECT_EQ(h.call("crash_delete", json{{"id", listed[0]["id"]}}.dump()).json, "null");
    EXPECT_EQ(h.call("crash_delete", json{{"id", listed[0]["id"]}}.dump()).json, "null");  // gone already
    EXPECT_EQ(json::parse(h.call("crash_pending").json).size(), 1u);

    EXPECT_EQ(h.call("crash_set_enabled", R"({"enabled":false})").json, "null");
    EXPECT_EQ(json::parse(h.call("crash_info").json)["enabled"], false);
    EXPECT_EQ(h.call("crash_pending").json, "[]");
    EXPECT_EQ(h.call("crash_write", R"({"report":1})").json, "null");
    EXPECT_EQ(h.call("crash_set_enabled", R"({"enabled":true})").json, "null");
    EXPECT_EQ(h.call("crash_pending").json, "[]");  // deleted on the way, stored nothing while off

    EXPECT_EQ(h.call("crash_breadcrumb", R"({"cat":"ui","msg":"tıklama"})").json, "null");
    EXPECT_EQ(h.call("crash_clean_exit").json, "null");
    EXPECT_FALSE(fs::exists(crash_dir(h) / "running"));
    EXPECT_EQ(h.call("crash_rearm").json, "null");
    const auto record = json::parse(std::ifstream(crash_dir(h) / "running"));
    EXPECT_EQ(record["breadcrumbs"][0]["msg"], "tıklama");
}

// Turning reporting off while the marker cannot be written (its write fails as past the file size
// limit) answers the write's error, as reporting stays on; the stored reports are deleted all the same.
TEST(CrashCommands, TurningOffWithoutItsMarkerAnswersTheError) {
    AppHarness h;
    ASSERT_EQ(h.call("crash_write", R"({"report":{"kind":"js"}})").json, "null");
    // Only the marker's write fails: a process-wide limit would fail the harness threads' writes too.
    app::crash::set_disabled_marker_test_fault(EFBIG);
    const std::string answer = h.call("crash_set_enabled", R"({"enabled":false})").json;
    app::crash::set_disabled_marker_test_fault(0);
    EXPECT_EQ(answer, json(std::string(std::strerror(EFBIG)) + " (os error " + std::to_string(EFBIG) + ")").dump());
    EXPECT_FALSE(fs::exists(crash_dir(h) / "disabled"));
    EXPECT_EQ(json::parse(h.call("crash_info").json)["enabled"], true);
    EXPECT_EQ(h.call("crash_pending").json, "[]");

    // A folder standing as the marker turns reporting off too: nothing failed then.
    fs::create_directories(crash_dir(h) / "disabled");
    EXPECT_EQ(h.call("crash_set_enabled", R"({"enabled":false})").json, "null");
    EXPECT_EQ(json::parse(h.call("crash_info").json)["enabled"], false);
}

TEST(CrashCommands, BadInputs) {
    AppHarness h;
    const fs::path pending = crash_dir(h) / "pending";
    fs::create_directories(pending);
    std::ofstream(crash_dir(h) / "keep.json") << "1";
    std::ofstream(pending / "keep.txt") << "1";
    std::ofstream(pending / ".json") << "1";

    // A report of exactly the limit is stored; one byte more is refused.
    const std::size_t limit = 262'144;
    const std::string at_limit = json(std::string(limit - 2, 'x')).dump();
    ASSERT_EQ(at_limit.size(), limit);
    EXPECT_EQ(h.call("crash_write", json{{"report", std::string(limit - 2, 'x')}}.dump()).json, "null");
    EXPECT_EQ(h.call("crash_write", json{{"report", std::string(limit - 1, 'x')}}.dump()).json,
              R"("rapor çok büyük")");

    struct Call {
        const char* command;
        const char* body;
        const char* answer;
    };
    for (const Call c : {
             Call{"crash_delete", R"({"id":"../keep"})", "null"},
             Call{"crash_delete", R"({"id":"a/b"})", "null"},
             Call{"crash_delete", R"({"id":"keep.txt"})", "null"},
             Call{"crash_delete", R"({"id":"..\\keep"})", "null"},
             Call{"crash_delete", R"({"id":"ke ep"})", "null"},
             Call{"crash_delete", R"({"id":"ş"})", "null"},
             Call{"crash_delete", R"({"id":7})",
                  R"("invalid args `id` for command `crash_delete`: invalid type: found the integer 7, expected a string")"},
             Call{"crash_set_enabled", R"({})",
                  R"("invalid args `enabled` for command `crash_set_enabled`: command crash_set_enabled missing required key enabled")"},
             Call{"crash_set_enabled", R"({"enabled":"no"})",
                  R"("invalid args `enabled` for command `crash_set_enabled`: invalid type: found the string \"no\", expected a boolean")"},
             Call{"crash_breadcrumb", R"({"msg":1})",
                  R"("invalid args `cat` for command `crash_breadcrumb`: command crash_breadcrumb missing required key cat")"},
             Call{"crash_write", R"({})",
                  R"("invalid args `report` for command `crash_write`: command crash_write missing required key report")"},
         }) {
        EXPECT_EQ(h.call(c.command, c.body).json, c.answer) << c.command << " " << c.body;
    }
    EXPECT_TRUE(fs::exists(crash_dir(h) / "keep.json"));
    EXPECT_TRUE(fs::exists(pending / "keep.txt"));
    EXPECT_TRUE(fs::exists(crash_dir(h) / "disabled") == false);
    // The empty id names ".json" in the folder.
    EXPECT_EQ(h.call("crash_delete", R"({"id":""})").json, "null");
    EXPECT_FALSE(fs::exists(pending / ".json"));
}

TEST(CrashCommands, WindowRules) {
    AppHarness h;
    const std::vector<std::string> all{"crash_info",    "crash_set_enabled", "crash_breadcrumb", "crash_write",
                                       "crash_pending", "crash_delete",      "crash_clean_exit", "crash_rearm"};
    const std::set<std::string> shared{"crash_info", "crash_write", "crash_breadcrumb"};
    const std::map<std::string, std::string> bodies{{"crash_set_enabled", R"({"enabled":false})"},
                                                    {"crash_breadcrumb", R"({"cat":"a","msg":"b"})"},
                                                    {"crash_write", R"({"report":{"from":"pip"}})"},
                                                    {"crash_delete", R"({"id":"x"})"}};
    for (const std::string label : {"pip-7", "scene-2", "prog-x", "ext-y", "pipx", "main2"}) {
        const bool limited = label.starts_with("pip-") || label.starts_with("scene-");
        for (const auto& cmd : all) {
            auto body = bodies.contains(cmd) ? bodies.at(cmd) : "{}";
            const auto answer = h.call(cmd, body, label);
            const bool allowed = limited && shared.contains(cmd);
            EXPECT_EQ(answer.json == R"("forbidden")", !allowed) << label << " " << cmd << " " << answer.json;
        }
    }
    // Reporting stayed on and the record stayed: nothing refused ran.
    EXPECT_TRUE(fs::exists(crash_dir(h) / "running"));
    EXPECT_FALSE(fs::exists(crash_dir(h) / "disabled"));
    // What the other windows wrote sits in its own quota.
    for (const auto& item : json::parse(h.call("crash_pending").json)) {
        EXPECT_TRUE(item["id"].get<std::string>().starts_with("w-")) << item.dump();
    }
}

}  // namespace crash_commands_test
}  // namespace velorn::test
