// The monitor map commands as the page calls them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/link/link_data_dir.hpp"
#include "app/src/link/media/screen/map/map_store.hpp"
#include "tests/support/app_harness.hpp"

namespace map_commands_test {

using nlohmann::json;
using velorn::test::AppHarness;

json set_body(std::int64_t device, const std::string& map) {
    return json{{"deviceId", device}, {"map", json::parse(map)}};
}

TEST(ScreenMapCommands, GetAndSet) {
    AppHarness h;
    auto got = h.call("link_screen_map_get", R"({"deviceId":-5})");
    ASSERT_TRUE(got.resolved) << got.json;
    auto status = json::parse(got.json);
    EXPECT_EQ(status["map"].dump(), R"({"active":null,"entries":[]})");
    EXPECT_TRUE(status["remote"].empty());
    EXPECT_TRUE(status["local"].is_array());
    EXPECT_EQ(status["span"].dump(), R"({"detail":{},"state":"supported"})");
    EXPECT_EQ(status["viewing"], false);
    EXPECT_EQ(got.json.find("{\"map\":"), 0u) << "keys in their order";

    auto set = h.call("link_screen_map_set",
                      set_body(-5, R"({"entries":[{"remoteMonitorId":"A","localMonitorId":null,"mode":"switchable","w":5}],
                                       "active":"A"})").dump());
    ASSERT_TRUE(set.resolved) << set.json;
    status = json::parse(set.json);
    EXPECT_EQ(status["map"]["active"], "A");
    EXPECT_EQ(status["map"]["entries"][0]["missing"], true);
    EXPECT_EQ(status["map"]["entries"][0]["w"], 0) << "the page's size is read, not used";
    EXPECT_EQ(status["remote"][0]["id"], "A");

    const auto folder = velorn::app::link::link_data_dir(h.app()).value();
    EXPECT_EQ(velorn::app::link::media::screen::map::screen_map_load(folder, -5).entries.size(), 1u);

    // An empty set keeps the entries and clears active.
    set = h.call("link_screen_map_set", set_body(-5, R"({"entries":[],"active":null})").dump());
    ASSERT_TRUE(set.resolved) << set.json;
    status = json::parse(set.json);
    EXPECT_EQ(status["map"]["entries"].size(), 1u);
    EXPECT_TRUE(status["map"]["active"].is_null());
}

TEST(ScreenMapCommands, Refusals) {
    AppHarness h;
    std::string seventeen = R"({"entries":[)";
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + json{{"remoteMonitorId", std::to_string(i)}, {"mode", "show"}}.dump();
    seventeen += "]}";
    struct Case {
        const char* name;
        std::string body;
        std::string label;
        std::string error;
    };
    const Case cases[] = {
        {"viewer window", set_body(1, R"({"entries":[]})").dump(), "viewer-1", "forbidden"},
        {"not a map", set_body(1, "[1]").dump(), "main", "bad_map"},
        {"width above 65535", set_body(1, R"({"entries":[{"remoteMonitorId":"A","mode":"show","w":70000}]})").dump(), "main", "bad_map"},
        {"duplicate key", R"({"deviceId":1,"map":{"entries":[],"entries":[]}})", "main", ""},
        {"seventeen", set_body(1, seventeen).dump(), "main", "too_many"},
        {"long id", set_body(1, R"({"entries":[{"remoteMonitorId":")" + std::string(129, 'x') + R"(","mode":"show"}]})").dump(), "main", "bad_id"},
        {"twice", set_body(1, R"({"entries":[{"remoteMonitorId":"A","mode":"show"},{"remoteMonitorId":"A","mode":"show"}]})").dump(), "main", "duplicate"},
        {"device as text", R"({"deviceId":"1","map":{"entries":[]}})", "main", ""},
    };
    for (const auto& c : cases) {
        auto answer = h.call("link_screen_map_set", c.body, c.label);
        EXPECT_FALSE(answer.resolved) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(answer.json, json(c.error).dump()) << c.name;
        }
    }
    EXPECT_FALSE(h.call("link_screen_map_get", R"({"deviceId":1})", "scene-1").resolved);
    const auto folder = velorn::app::link::link_data_dir(h.app()).value();
    EXPECT_TRUE(velorn::app::link::media::screen::map::screen_map_read_file(folder).empty()) << "nothing stored";
}

}  // namespace map_commands_test
