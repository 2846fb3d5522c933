#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/app_harness.hpp"

namespace caps_commands_test {
namespace {

using velorn::test::AppHarness;

TEST(CapsCommands, ArgumentsAndTheWindowRule) {
    AppHarness h;
    const struct {
        const char* command;
        const char* body;
        const char* window;
        bool resolved;  // errors reject the call
        const char* answer;  // a prefix of the answer
    } cases[] = {
        {"link_nudge", R"({"deviceId":1,"feature":"teleport","reasonCode":"on"})", "main", false,
         R"("invalid args `feature` for command `link_nudge`: unknown variant `teleport`)"},
        {"link_nudge", R"({"deviceId":"1","feature":"clip_text","reasonCode":"on"})", "main", false,
         R"("invalid args `deviceId`)"},
        {"link_nudge", R"({"deviceId":1.5,"feature":"clip_text","reasonCode":"on"})", "main", false,
         R"("invalid args `deviceId`)"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text"})", "main", false, R"("invalid args `reasonCode`)"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":"on"})", "pip-core", false, R"("forbidden")"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":"o-n"})", "main", false, R"("bad_request")"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":""})", "main", false, R"("bad_request")"},
        {"link_nudge", R"({"deviceId":9223372036854775808,"feature":"clip_text","reasonCode":"on"})", "main", false,
         R"("invalid args `deviceId`)"},
        {"link_nudge", R"({"deviceId":1,"reasonCode":"on"})", "main", false, R"("invalid args `feature`)"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":5})", "main", false,
         R"("invalid args `reasonCode`)"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
         "main", false, R"("bad_request")"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":"\u00e7a"})", "main", false, R"("bad_request")"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":"on"})", "Main", false, R"("forbidden")"},
        {"link_nudge", R"({"deviceId":1,"feature":"clip_text","reasonCode":"on"})", "", false, R"("forbidden")"},
        {"link_fix", R"({"feature":"drive_mount"})", "main ", false, R"("forbidden")"},
        {"link_fix", R"({"feature":"Screen_send"})", "main", false, R"("invalid args `feature` for command `link_fix`)"},
        {"link_fix", R"({"feature":7})", "main", false, R"("invalid args `feature`)"},
        {"link_fix", R"({})", "main", false, R"("invalid args `feature`)"},
        {"link_fix", R"({"feature":"drive_mount"})", "pip-core", false, R"("forbidden")"},
        {"link_fix", R"({"feature":"drive_mount"})", "main", false, R"("fix_unavailable")"},
        {"link_fix", R"({"feature":"drive_browse"})", "main", true, "null"},
        {"link_caps_self", "{}", "pip-core", false, R"("forbidden")"},
        {"link_devices", R"({"refresh":"yes"})", "main", false, R"("invalid args `refresh`)"},
        {"link_devices", "{}", "pip-core", false, R"("forbidden")"},
        {"link_pair_caps", R"({"deviceId":9223372036854775808})", "main", false, R"("invalid args `deviceId`)"},
        {"link_pair_caps", R"({"deviceId":5})", "pip-core", false, R"("forbidden")"},
        {"link_caps_recheck", "{}", "pip-core", false, R"("forbidden")"},
    };
    for (const auto& c : cases) {
        auto answer = h.call(c.command, c.body, c.window);
        EXPECT_EQ(answer.resolved, c.resolved) << c.command << " " << c.body << " -> " << answer.json;
        EXPECT_TRUE(answer.json.starts_with(c.answer)) << c.command << " " << c.body << " -> " << answer.json;
    }
}

TEST(CapsCommands, SelfRecordAndRecheckAnswerTheRecord) {
    AppHarness h;
    auto self = nlohmann::json::parse(h.call("link_caps_self").json);
    EXPECT_EQ(self["schema"], 1);
    EXPECT_EQ(self["features"]["drive_mount"]["reason"]["code"], "not_in_build");
    auto rechecked = nlohmann::json::parse(h.call("link_caps_recheck").json);
    EXPECT_EQ(rechecked["appVersion"], "0.3.9");
    EXPECT_EQ(rechecked["features"].size(), 23u);
}

}  // namespace
}  // namespace caps_commands_test
