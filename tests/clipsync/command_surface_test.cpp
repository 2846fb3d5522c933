// The clipboard settings commands as the front end calls them: answers, normalisation, the saved file,
// argument errors, and pair changes made at the same time.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "tests/clipsync/harness_secrets.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::clipsync {
namespace command_surface_test {

using nlohmann::json;

velorn::test::AppHarness::Options clip_surface_options() {
    velorn::test::AppHarness::Options options;
    options.before_setup = [](lib::App& app) { clip_test_secrets(app); };
    return options;
}

TEST(ClipCommandSurface, SettingsAnswersAndArgumentErrors) {
    velorn::test::TempHome home;
    velorn::test::AppHarness h(clip_surface_options());
    struct Case {
        const char* command;
        json args;
        bool resolved;
        std::string answer;  // the JSON answer, or a prefix of the error text
    };
    const std::string invalid = "invalid args `";
    const std::vector<Case> cases = {
        {"clip_settings", json::object(), true,
         R"({"autoSend":false,"autoReceiveFrom":[],"maxMb":20,"sendText":false,"sendImage":false,"sendFile":false})"},
        {"clip_set_settings", {{"autoSend", true}, {"autoReceiveFrom", {5, 3, 5}}, {"maxMb", 0}, {"sendImage", true}}, true,
         R"({"autoSend":true,"autoReceiveFrom":[3,5],"maxMb":1,"sendText":false,"sendImage":true,"sendFile":false})"},
        {"clip_set_settings", {{"autoSend", false}, {"autoReceiveFrom", json::array()}, {"maxMb", 51}, {"sendImage", nullptr}}, true,
         R"({"autoSend":false,"autoReceiveFrom":[],"maxMb":50,"sendText":false,"sendImage":true,"sendFile":false})"},
        {"clip_set_settings", {{"autoSend", false}, {"autoReceiveFrom", json::array()}}, true,
         R"({"autoSend":false,"autoReceiveFrom":[],"maxMb":20,"sendText":false,"sendImage":true,"sendFile":false})"},
        {"clip_set_settings", {{"autoSend", "yes"}, {"autoReceiveFrom", json::array()}}, false, invalid + "autoSend`"},
        {"clip_set_settings", {{"autoSend", true}}, false, invalid + "autoReceiveFrom`"},
        {"clip_set_settings", {{"autoSend", true}, {"autoReceiveFrom", {1.5}}}, false, invalid + "autoReceiveFrom`"},
        {"clip_set_settings", {{"autoSend", true}, {"autoReceiveFrom", {"9223372036854775808"}}}, false,
         invalid + "autoReceiveFrom`"},
        {"clip_set_settings", {{"autoSend", true}, {"autoReceiveFrom", json::array()}, {"maxMb", -1}}, false,
         invalid + "maxMb`"},
        {"clip_set_settings", {{"autoSend", true}, {"autoReceiveFrom", json::array()}, {"maxMb", 4294967296}}, false,
         invalid + "maxMb`"},
        {"clip_set_settings", {{"autoSend", true}, {"autoReceiveFrom", json::array()}, {"sendText", 1}}, false,
         invalid + "sendText`"},
        {"clip_start", json::object(), true, "null"},
        {"clip_start", json::object(), true, "null"},
        {"clip_pair", {{"peer", 0}, {"on", true}}, false, "bad_request"},
        {"clip_pair", {{"peer", -4}, {"on", false}}, false, "bad_request"},
        {"clip_pair", {{"peer", "7"}, {"on", false}}, false, invalid + "peer`"},
        {"clip_settings", json::object(), true,
         R"({"autoSend":false,"autoReceiveFrom":[],"maxMb":20,"sendText":false,"sendImage":true,"sendFile":false})"},
    };
    for (const auto& c : cases) {
        const auto a = h.call(c.command, c.args.dump());
        EXPECT_EQ(a.resolved, c.resolved) << c.command << " " << c.args << " -> " << a.json;
        if (c.resolved) {
            EXPECT_EQ(a.json, c.answer) << c.command << " " << c.args;
        } else {
            const auto text = json::parse(a.json, nullptr, false);
            ASSERT_TRUE(text.is_string()) << c.command << " -> " << a.json;
            EXPECT_TRUE(text.get<std::string>().starts_with(c.answer)) << c.command << " -> " << a.json;
        }
    }
}

TEST(ClipCommandSurface, PairChangesTheListAndReportsTheNudge) {
    velorn::test::TempHome home;
    velorn::test::AppHarness h(clip_surface_options());
    auto on = h.call("clip_pair", R"({"peer":7,"on":true})");
    ASSERT_TRUE(on.resolved) << on.json;
    auto answer = json::parse(on.json);
    EXPECT_EQ(answer["settings"]["autoReceiveFrom"], json::array({7}));
    EXPECT_EQ(answer["settings"]["autoSend"], true);
    // no service is reachable here: the change stays and the nudge's failure is reported
    EXPECT_TRUE(answer["peerError"].is_string()) << on.json;
    auto off = h.call("clip_pair", R"({"peer":7,"on":false})");
    ASSERT_TRUE(off.resolved) << off.json;
    answer = json::parse(off.json);
    EXPECT_EQ(answer["settings"]["autoReceiveFrom"], json::array());
    EXPECT_EQ(answer["settings"]["autoSend"], false);
}

TEST(ClipCommandSurface, ConcurrentPairChangesAllLand) {
    velorn::test::TempHome home;
    velorn::test::AppHarness h(clip_surface_options());
    std::vector<std::future<void>> calls;
    for (std::int64_t peer = 1; peer <= 12; ++peer) {
        calls.push_back(std::async(std::launch::async, [&h, peer] {
            auto r = h.call("clip_pair", json{{"peer", peer}, {"on", true}}.dump());
            EXPECT_TRUE(r.resolved) << peer << " " << r.json;
        }));
    }
    for (auto& c : calls) c.get();
    auto settings = h.call("clip_settings");
    ASSERT_TRUE(settings.resolved);
    EXPECT_EQ(json::parse(settings.json)["autoReceiveFrom"], json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace command_surface_test
}  // namespace velorn::app::clipsync
