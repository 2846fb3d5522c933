// link_mic_get and link_mic_set through the dispatcher: before link start-up, the request's forms,
// the reply, and calls from another window.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/link/mic/controller.hpp"
#include "tests/support/app_harness.hpp"

namespace mic_commands_test {

using namespace velorn::app::link::mic;
using nlohmann::json;

std::string error_of(const velorn::test::CallAnswer& a) {
    if (a.resolved) return "<resolved " + a.json + ">";
    auto j = json::parse(a.json, nullptr, false);
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && j.contains("code")) return j["code"].get<std::string>();
    return a.json;
}

class LinkMicCommands : public ::testing::Test {
  protected:
    void TearDown() override { mic_ctl_install(nullptr); }
    std::shared_ptr<MicCtl> install(velorn::test::AppHarness& h) {
        MicDeps d;
        d.folder = h.root() / "link";
        d.emit = [this](const nlohmann::ordered_json& v) { events.push_back(v); };
        auto ctl = mic_settings_load(std::move(d));
        mic_ctl_install(ctl);
        return ctl;
    }
    std::vector<nlohmann::ordered_json> events;
};

TEST_F(LinkMicCommands, LinkStartUpInstallsTheController) {
    velorn::test::AppHarness h;
    const auto a = h.call("link_mic_get");
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(json::parse(a.json)["settings"], json::parse(R"({"enabled": false, "targets": []})"));
}

TEST_F(LinkMicCommands, NotInBuildBeforeLinkStartUp) {
    velorn::test::AppHarness h;
    mic_ctl_install(nullptr);  // as before link start-up
    EXPECT_EQ(error_of(h.call("link_mic_get")), "not_in_build");
    EXPECT_EQ(error_of(h.call("link_mic_set", R"({"cfg": {"enabled": true}})")), "not_in_build");
}

TEST_F(LinkMicCommands, RequestForms) {
    velorn::test::AppHarness h;
    auto ctl = install(h);
    struct Case {
        const char* body;
        bool resolved;
        MicSettings want;
    };
    const Case cases[] = {
        {R"({"cfg": {"enabled": true, "targets": [4, -7], "foo": 1}})", true, {true, {4, -7}}},
        {R"({"cfg": {}})", true, {}},
        {R"({"cfg": {"stopServing": true, "stopServing": false}})", false, {}},
        {R"({"cfg": {"enabled": "yes"}})", false, {}},
        {R"({"cfg": {"targets": [1.5]}})", false, {}},
        {R"({"cfg": {"targets": 3}})", false, {}},
        {R"({"cfg": {"stopServing": 1}})", false, {}},
        {R"({"cfg": [true, [1]]})", false, {}},
        {R"({"cfg": null})", false, {}},
        {R"({})", false, {}},
    };
    for (const auto& c : cases) {
        mic_settings_set(*ctl, {}, false);
        const auto a = h.call("link_mic_set", c.body);
        EXPECT_EQ(a.resolved, c.resolved) << c.body << " -> " << a.json;
        EXPECT_EQ(mic_settings_get(*ctl), c.want) << c.body;
        if (a.resolved) {
            auto reply = json::parse(a.json);
            EXPECT_EQ(reply["settings"]["targets"], json(c.want.targets));
            EXPECT_EQ(reply["status"]["enabled"], c.want.enabled);
            EXPECT_TRUE(reply["status"]["serving"].is_null());
            EXPECT_TRUE(reply["status"]["captureError"].is_null());
            EXPECT_TRUE(reply["status"]["focus"].is_null());
        }
    }
    auto got = json::parse(h.call("link_mic_get").json);
    EXPECT_EQ(got["settings"], json::parse(R"({"enabled": false, "targets": []})"));
    EXPECT_EQ(got["status"]["mode"], "mix");
}

TEST_F(LinkMicCommands, OnlyTheMainWindowChangesTheSettings) {
    velorn::test::AppHarness h;
    auto ctl = install(h);
    EXPECT_EQ(error_of(h.call("link_mic_set", R"({"cfg": {"enabled": true}})", "helper")), "forbidden");
    EXPECT_EQ(mic_settings_get(*ctl), MicSettings{});
    EXPECT_FALSE(std::filesystem::exists(h.root() / "link" / k_mic_settings_file));
    EXPECT_TRUE(h.call("link_mic_set", R"({"cfg": {"enabled": true}})").resolved);
    EXPECT_EQ(mic_settings_load_file(h.root() / "link"), (MicSettings{true, {}}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["enabled"], true);
}

}  // namespace mic_commands_test
