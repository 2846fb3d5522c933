// The running view's commands as the page calls them, and the view's stop.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/fake_link.hpp"

namespace view_commands_test {

using namespace velorn::app::link::media::view;
using nlohmann::json;
using velorn::test::AppHarness;

class CountingSink final : public velorn::core::link::session::ChannelSink {
  public:
    std::vector<std::vector<std::uint8_t>> bodies;
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t, std::span<const std::uint8_t> body) override {
        bodies.emplace_back(body.begin(), body.end());
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

TEST(ViewCommands, AnswersAndRefusals) {
    AppHarness h;
    EXPECT_EQ(h.call("link_view_keys_grab", R"({"on":true})").json, "\"unsupported\"");
    EXPECT_EQ(h.call("link_view_keys_grab", R"({"on":false})", "scene-2").json, "\"unsupported\"");
    EXPECT_FALSE(h.call("link_view_keys_grab", R"({"on":true})", "viewer").resolved);

    EXPECT_EQ(h.call("link_view_input", R"({"deviceId":501,"events":[]})").json, "\"not_viewing\"");
    EXPECT_EQ(h.call("link_view_input", R"({"deviceId":501,"events":[]})", "scene-1").json, "\"forbidden\"");
    json many = json::array();
    for (int i = 0; i < 4097; ++i) many.push_back({{"t", "blur"}});
    EXPECT_EQ(h.call("link_view_input", json{{"deviceId", 501}, {"events", many}}.dump()).json, "\"too_many\"");
    auto bad = h.call("link_view_input", R"({"deviceId":501,"events":[{"t":"rel","dx":1}]})");
    EXPECT_FALSE(bad.resolved);
    EXPECT_NE(bad.json.find("missing field `dy`"), std::string::npos) << bad.json;

    EXPECT_EQ(h.call("link_view_size", R"({"deviceId":501,"w":100000,"h":70000})").json, "null");
    EXPECT_EQ(view_pending_size_take(501), (std::pair<std::uint16_t, std::uint16_t>{16'384, 16'384}));
    EXPECT_FALSE(h.call("link_view_size", R"({"deviceId":501,"w":-1,"h":5})").resolved);
    EXPECT_EQ(h.call("link_view_stop", R"({"deviceId":501})").json, "null");
}

TEST(ViewCommands, InputAndStopOnALiveView) {
    AppHarness h;
    auto link = std::make_shared<velorn::test::FakeLink>(velorn::core::link::session::PeerRecord{"peer", "linux", "", 502});
    ViewSession::Options o;
    o.device = 502;
    o.link = link;
    std::vector<nlohmann::ordered_json> events;
    o.events = [&events](std::string_view, const nlohmann::ordered_json& p) { events.push_back(p); };
    auto session = std::make_shared<ViewSession>(std::move(o));
    auto sink = std::make_shared<CountingSink>();
    bool task_stopped = false;
    session->state.tasks.push_back([&] { task_stopped = true; });
    session->state.screen_channel_id = 11;
    view_table_insert(session);
    view_on_input_opened(*session, InputChannel{sink, 12});

    EXPECT_EQ(h.call("link_view_input", R"({"deviceId":502,"events":[{"t":"enter","mods":0,"locks":0},["key",4,true]]})").json,
              "null");
    ASSERT_EQ(sink->bodies.size(), 1u);

    EXPECT_EQ(h.call("link_view_stop", R"({"deviceId":502})").json, "null");
    EXPECT_FALSE(view_is_active(502));
    EXPECT_TRUE(task_stopped);
    ASSERT_EQ(sink->bodies.size(), 2u) << "the release batch";
    const auto release = velorn::core::kvm::input::kvm_frame_decode(sink->bodies[1]);
    ASSERT_TRUE(release);
    ASSERT_EQ(release->messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<velorn::core::kvm::input::ReleaseAll>(release->messages[0]));
    EXPECT_EQ(link->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{11, 0}, {12, 0}}));
    EXPECT_EQ(events.back()["kind"], "stopped");
    EXPECT_FALSE(events.back().contains("reason"));
    view_stop(*session, "again");  // runs once
    EXPECT_EQ(events.back()["kind"], "stopped");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e["kind"] == "stopped"; }), 1);
}

}  // namespace view_commands_test
