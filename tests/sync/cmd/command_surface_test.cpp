// The sync commands as the front end calls them: registered with the dispatcher, their arguments read
// by the shell's rules, and the error texts they answer with.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::sync {
namespace {

using nlohmann::json;

TEST(SyncCommandSurface, AnswersAndErrorTexts) {
    velorn::test::TempHome home;
    velorn::test::AppHarness h;
    struct Case {
        const char* command;
        json args;
        bool resolved;
        std::string answer;  // the JSON answer, or a prefix of the error text
        const char* window = "main";
    };
    const std::string invalid = "invalid args `";
    const std::vector<Case> cases = {
        {"sync_status", json::object(), true,
         R"({"state":"idle","queued":0,"transferring":null,"lastSyncAt":null,"error":null,"lastSeq":0})"},
        {"sync_conflicts", json::object(), true, "[]"},
        {"sync_conflict_done", {{"nodeId", 3}}, true, "null"},
        {"sync_pull_now", json::object(), true, "null"},
        {"sync_stop", {{"reason", nullptr}}, true, "null"},
        {"sync_apply_mirrors", {{"mirrors", json::array()}}, true, "false"},
        {"sync_pause", {{"paused", "yes"}}, false, invalid + "paused` for command `sync_pause`"},
        {"sync_set_policy", {{"enabled", true}, {"bandwidthKbps", -1}}, false, invalid + "bandwidthKbps`"},
        {"sync_set_policy", {{"enabled", true}, {"bandwidthKbps", 1.5}}, false, invalid + "bandwidthKbps`"},
        {"sync_download",
         {{"deviceId", "5"}, {"path", "a"}, {"versionId", 1}, {"hash", "h"}},
         false,
         invalid + "deviceId`"},
        {"sync_register",
         {{"token", "t"}, {"api", "a"}, {"name", "n"}, {"platform", "p"}, {"roots", nullptr}},
         false,
         invalid + "roots`"},
        {"sync_set_roots", {{"roots", json::array({{{"localPath", "/x"}}})}}, false, invalid + "roots`"},
        {"sync_reset_secure_roots", {{"roots", json::array({json::array({1})})}}, false, invalid + "roots`"},
        {"sync_reset_secure_roots",
         {{"roots", json::array({{{"deviceId", 1}, {"relPath", "Docs"}}})}},
         true,
         "[]"},
        {"sync_reconcile_secure_roots", {{"areaGone", true}}, true, "[]"},
        {"device_settings_get", {{"v2", true}}, false, "no_device"},
        {"device_settings_patch", {{"patch", {{"askEveryTime", true}}}}, false, "no_device"},
        {"device_settings_patch",
         {{"v2", true}},
         false,
         invalid + "patch` for command `device_settings_patch`: "
                   "command device_settings_patch missing required key patch"},
        {"device_settings_get", {{"v2", "true"}}, false, invalid + "v2`"},
        {"sync_open_device_folder",
         {{"deviceId", 3}},
         false,
         "Cihaz bilgisi henüz yüklenmedi, biraz sonra tekrar dene"},
        {"sync_set_mirror_root",
         {{"root", "/nowhere-picked"}, {"moveExisting", false}},
         false,
         "folder_not_picked"},
        {"sync_set_mirror_root",
         {{"root", "/etc"}, {"moveExisting", false}},
         false,
         "invalid_folder:invalid"},
        {"sync_set_mirror_root", {{"moveExisting", "no"}}, false, invalid + "moveExisting`"},
        {"sync_set_share_mirrors", {{"mirrors", json::array()}}, true, "null"},
        {"sync_pick_folder", json::object(), false, "forbidden", "other"},
        {"sync_rekey",
         {{"token", "t"}, {"api", "https://example.com"}, {"deviceId", 4}},
         false,
         "api_not_allowed"},
    };
    for (const auto& c : cases) {
        const auto a = h.call(c.command, c.args.dump(), c.window);
        EXPECT_EQ(a.resolved, c.resolved) << c.command << " " << c.args << " -> " << a.json;
        if (c.resolved) {
            EXPECT_EQ(a.json, c.answer) << c.command;
        } else {
            const auto text = json::parse(a.json, nullptr, false);
            ASSERT_TRUE(text.is_string()) << c.command << " -> " << a.json;
            EXPECT_TRUE(text.get<std::string>().starts_with(c.answer)) << c.command << " -> " << a.json;
        }
    }
    // The patch is read apart from the other arguments (its members kept in order): a repeated key is refused
    // all the same.
    EXPECT_EQ(h.call("device_settings_patch", R"({"patch":{"a":1,"a":2}})").json,
              R"("invalid args `patch` for command `device_settings_patch`: duplicate_key: a")");
    const auto fingerprint = json::parse(h.call("sync_fingerprint").json);
    EXPECT_EQ(fingerprint.get<std::string>().size(), 64u);
    const auto config = json::parse(h.call("sync_config").json);
    EXPECT_TRUE(config["deviceKey"].is_null());
    EXPECT_FALSE(config.contains("mirrorRootError"));
}

}  // namespace
}  // namespace velorn::app::sync
