// The microphone controller on fake links: the gate and its records, focus and view changes, the
// reconciliation of target entries, the settings command's effects and the stop of everything.

#include "app/src/link/mic/controller.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <mutex>
#include <functional>
#include <thread>

#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/first_call_hold.hpp"
#include "tests/support/temp_home.hpp"

namespace mic_controller_test {

using namespace velorn::app::link::mic;
using velorn::test::FakeLink;
namespace ls = velorn::core::link::session;
namespace cr = velorn::core::link::caps_registry;

class GateSink final : public ls::ChannelSink {
  public:
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t,
                                                    std::span<const std::uint8_t> body) override {
        if (before_send) before_send(channel);
        auto records = velorn::core::link::frame::link_record_read(body);
        std::lock_guard lock(mutex);
        if (records)
            for (const auto& r : *records)
                if (r.kind == k_mic_record_gate) gates[channel].push_back(r.payload.at(0));
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    // Runs on the sending thread before each send; set before the code under test sends.
    std::function<void(std::uint8_t channel)> before_send;
    std::mutex mutex;
    std::map<std::uint8_t, std::vector<int>> gates;
};

class StopTask final : public velorn::app::link::audio::AudioTask {
  public:
    void stop() override { stopped = true; }
    std::atomic<bool> stopped{false};
};

class LinkMicController : public ::testing::Test {
  protected:
    std::shared_ptr<MicCtl> make() {
        MicDeps d;
        d.folder = dir.path();
        d.emit = [this](const nlohmann::ordered_json& v) {
            std::lock_guard lock(events_mutex);
            events.push_back(v);
        };
        d.list_links = [this] { return std::vector<std::shared_ptr<ls::LinkHandle>>(links.begin(), links.end()); };
        d.follow_mode = [this] { return follow; };
        d.start_session = [this](std::shared_ptr<MicCtl>, std::shared_ptr<ls::LinkHandle> link,
                                 std::shared_ptr<velorn::app::link::audio::SessionHandle>) {
            std::lock_guard lock(events_mutex);
            sessions.push_back(link->peer().device_id);
        };
        d.start_capture = [this](std::shared_ptr<MicCtl>) {
            std::lock_guard lock(events_mutex);
            ++captures_started;
        };
        d.now = [this] { return now; };
        return mic_settings_load(std::move(d));
    }
    std::shared_ptr<FakeLink> add_link(std::int64_t device, std::string platform = "linux") {
        auto l = std::make_shared<FakeLink>(ls::PeerRecord{"dev" + std::to_string(device), platform, "c", device});
        links.push_back(l);
        return l;
    }
    // An open channel on the target entry of `device`, in state `state`.
    void open_channel(MicCtl& ctl, std::int64_t device, std::uint8_t channel, ShareState state) {
        std::lock_guard lock(ctl.m_targets_mutex);
        auto& e = ctl.m_targets.at(device);
        e.sink = sink;
        e.channel = channel;
        e.state = state;
    }
    ShareState state_of(MicCtl& ctl, std::int64_t device) {
        std::lock_guard lock(ctl.m_targets_mutex);
        return ctl.m_targets.at(device).state;
    }
    std::set<std::int64_t> entries(MicCtl& ctl) {
        std::lock_guard lock(ctl.m_targets_mutex);
        std::set<std::int64_t> out;
        for (const auto& [id, e] : ctl.m_targets) out.insert(id);
        return out;
    }

    velorn::test::TempDir dir;
    std::vector<std::shared_ptr<FakeLink>> links;
    std::mutex events_mutex;
    std::vector<nlohmann::ordered_json> events;
    std::vector<std::int64_t> sessions;
    int captures_started = 0;
    bool follow = false;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    std::shared_ptr<GateSink> sink = std::make_shared<GateSink>();
};

TEST_F(LinkMicController, FollowGatesMoveWithTheFocus) {
    follow = true;
    add_link(1);
    add_link(2);
    auto ctl = make();
    mic_settings_set(*ctl, {true, {1, 2}}, false);
    EXPECT_EQ(entries(*ctl), (std::set<std::int64_t>{1, 2}));
    open_channel(*ctl, 1, 11, ShareState::Live);
    open_channel(*ctl, 2, 12, ShareState::Live);
    mic_set_view_focus(*ctl, 1);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);
    EXPECT_EQ(state_of(*ctl, 2), ShareState::Gated);
    events.clear();
    mic_set_view_focus(*ctl, 2);
    mic_set_view_focus(*ctl, 2);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Gated);
    EXPECT_EQ(state_of(*ctl, 2), ShareState::Live);
    EXPECT_EQ(sink->gates[11], (std::vector<int>{1, 0}));
    EXPECT_EQ(sink->gates[12], (std::vector<int>{0, 1}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["focus"], 2);
    EXPECT_EQ(events[0]["mode"], "follow");

    // A viewed device hears the microphone with the focus elsewhere.
    mic_on_view_change(*ctl, 1, true);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);
    const auto before = events.size();
    mic_on_view_change(*ctl, 1, true);
    EXPECT_EQ(events.size(), before);
}

// A gate push whose send is slow while the focus moves on and the view set changes: the peers end
// with the gates of the last focus and view set, not with the slow push's older ones.
TEST_F(LinkMicController, AGateSentLateNeverOutlivesTheLastFocus) {
    follow = true;
    for (const std::int64_t d : {1, 2, 3}) add_link(d);
    auto ctl = make();
    mic_settings_set(*ctl, {true, {1, 2, 3}}, false);
    for (const std::int64_t d : {1, 2, 3})
        open_channel(*ctl, d, static_cast<std::uint8_t>(10 + d), ShareState::Live);
    velorn::test::FirstCallHold hold;
    sink->before_send = [&](std::uint8_t) { hold.enter(); };
    std::thread slow([&] { mic_set_view_focus(*ctl, 1); });  // its first gate send waits
    ASSERT_TRUE(hold.wait_held());
    mic_set_view_focus(*ctl, 2);
    mic_on_view_change(*ctl, 3, true);
    hold.release();
    slow.join();
    const std::map<std::int64_t, bool> live = {{1, false}, {2, true}, {3, true}};
    for (const auto& [d, on] : live) {
        EXPECT_EQ(state_of(*ctl, d), on ? ShareState::Live : ShareState::Gated) << d;
        std::lock_guard lock(sink->mutex);
        const auto& sent = sink->gates[static_cast<std::uint8_t>(10 + d)];
        ASSERT_FALSE(sent.empty()) << d;
        EXPECT_EQ(sent.back(), on ? 1 : 0) << d;
    }
}

TEST_F(LinkMicController, MixAdmitsEveryTargetAndGatesSkipOtherStates) {
    add_link(1);
    add_link(2);
    auto ctl = make();
    mic_settings_set(*ctl, {true, {1, 2}}, false);
    open_channel(*ctl, 1, 11, ShareState::Gated);
    open_channel(*ctl, 2, 12, ShareState::Connecting);
    mic_set_view_focus(*ctl, 5);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);
    EXPECT_EQ(state_of(*ctl, 2), ShareState::Connecting) << "a gate changes only live and gated entries";
    EXPECT_EQ(sink->gates[11], (std::vector<int>{1}));
    EXPECT_EQ(sink->gates[12], (std::vector<int>{1}));
}

TEST_F(LinkMicController, ReconciliationTable) {
    struct Case {
        const char* what;
        bool follow;
        MicSettings settings;
        std::set<std::int64_t> view;
        std::set<std::int64_t> want_entries;
        std::vector<std::int64_t> want_sessions;
    };
    const Case cases[] = {
        {"follow, empty list: every ready peer", true, {true, {}}, {}, {1, 2, 3}, {1, 2}},
        {"mix, empty list: nobody", false, {true, {}}, {}, {}, {}},
        {"mix, a list", false, {true, {2}}, {}, {2}, {2}},
        {"disabled: only the viewed", false, {false, {2}}, {1}, {1}, {1}},
    };
    for (const auto& c : cases) {
        links.clear();
        sessions.clear();
        std::filesystem::remove(dir / k_mic_settings_file);  // the previous case's settings
        add_link(1);
        add_link(2);
        add_link(3, "android-14");
        follow = c.follow;
        auto ctl = make();
        for (auto id : c.view) mic_on_view_change(*ctl, id, true);
        mic_settings_set(*ctl, c.settings, false);
        EXPECT_EQ(entries(*ctl), c.want_entries) << c.what;
        EXPECT_EQ(sessions, c.want_sessions) << c.what;
    }
}

TEST_F(LinkMicController, AndroidFailureAndBackOff) {
    follow = true;
    add_link(3, "android");
    add_link(4, "andro");
    auto ctl = make();
    mic_settings_set(*ctl, {true, {}}, false);
    const auto st = mic_status_value(mic_status_snapshot(*ctl));
    for (const auto& row : st["targets"]) {
        if (row["deviceId"] == 3) {
            EXPECT_EQ(row["state"], "failed");
            EXPECT_EQ(row["cap"]["reason"]["code"], "android_mic_unsupported");
        } else {
            EXPECT_EQ(row["state"], "connecting");
        }
    }
    EXPECT_EQ(sessions, (std::vector<std::int64_t>{4}));

    // A back-off 3 s ahead holds the device back until it has passed.
    {
        std::lock_guard lock(ctl->m_targets_mutex);
        ctl->m_targets.erase(4);
    }
    ctl->m_not_before[4] = now + std::chrono::seconds(3);
    mic_session_run(*ctl);
    EXPECT_EQ(entries(*ctl), (std::set<std::int64_t>{3}));
    now += std::chrono::seconds(3);
    mic_session_run(*ctl);
    EXPECT_EQ(entries(*ctl), (std::set<std::int64_t>{3, 4}));

    // A recorded failure gives a failed entry and no session, until the peer's capabilities change.
    ctl->m_failures.note(5, cr::Cap{cr::CapUnsupported{cr::Reason{"no_mic", {}}, std::nullopt}});
    add_link(5);
    sessions.clear();
    mic_session_run(*ctl);
    EXPECT_EQ(state_of(*ctl, 5), ShareState::Failed);
    EXPECT_TRUE(sessions.empty());
    events.clear();
    mic_on_caps_changed(*ctl, 6);
    EXPECT_TRUE(events.empty());
    mic_on_caps_changed(*ctl, 5);
    EXPECT_EQ(state_of(*ctl, 5), ShareState::Connecting);
    EXPECT_EQ(sessions, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(LinkMicController, ServedDeviceAndLinkGoingAwayLoseTheirEntries) {
    follow = true;
    auto a = add_link(1);
    auto b = add_link(2);
    auto ctl = make();
    mic_settings_set(*ctl, {true, {}}, false);
    open_channel(*ctl, 1, 11, ShareState::Live);
    {
        std::lock_guard lock(ctl->m_serving_mutex);
        ctl->m_serving = MicServingRec{1, "dev1", std::nullopt, 7, std::nullopt, false, nullptr};
    }
    mic_session_run(*ctl);
    EXPECT_EQ(entries(*ctl), (std::set<std::int64_t>{2}));
    EXPECT_EQ(a->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{11, 0}}));
    b->set_state(ls::SessionState::Closed);
    mic_session_run(*ctl);
    EXPECT_TRUE(entries(*ctl).empty());
}

TEST_F(LinkMicController, SettingsSetSavesAndKeepsServingUnlessAsked) {
    auto ctl = make();
    auto serving = std::make_shared<StopTask>();
    {
        std::lock_guard lock(ctl->m_serving_mutex);
        ctl->m_serving = MicServingRec{9, "dev9", "pulse_null_sink", 3, std::nullopt, true, serving};
    }
    auto [settings, status] = mic_settings_set(*ctl, {false, {}}, false);
    EXPECT_EQ(settings, MicSettings{});
    ASSERT_TRUE(status.serving);
    EXPECT_FALSE(serving->stopped);
    std::ifstream in(dir / k_mic_settings_file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\n  \"enabled\": false,\n  \"targets\": []\n}");
    EXPECT_EQ(mic_status_to_json(settings, status),
              R"({"settings":{"enabled":false,"targets":[]},"status":{"enabled":false,"mode":"mix","focus":null,)"
              R"("targets":[],"serving":{"deviceId":9,"name":"dev9","via":"pulse_null_sink","live":true},)"
              R"("captureError":null,"view":[]}})");
    auto after = mic_settings_set(*ctl, {false, {}}, true).second;
    EXPECT_FALSE(after.serving);
    EXPECT_TRUE(serving->stopped);
    EXPECT_EQ(mic_settings_load_file(dir.path()), MicSettings{});
}

TEST_F(LinkMicController, ServingEndWithAnOldTokenKeepsTheRecord) {
    // The channel is on the device's older session; the newer one is listed first.
    auto newer = add_link(9);
    auto on = add_link(9);
    auto ctl = make();
    {
        std::lock_guard lock(ctl->m_serving_mutex);
        ctl->m_serving = MicServingRec{9, "dev9", std::nullopt, 3, 20, true, nullptr, on};
    }
    mic_serving_end(*ctl, 9, 2);
    EXPECT_TRUE(mic_status_snapshot(*ctl).serving);
    EXPECT_EQ(events.size(), 1u);
    mic_serving_end(*ctl, 9, 3);
    EXPECT_FALSE(mic_status_snapshot(*ctl).serving);
    EXPECT_EQ(on->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{20, 0}}));
    EXPECT_TRUE(newer->closed.empty());
}

TEST_F(LinkMicController, StopAllClosesEverythingAndKeepsTheSettings) {
    follow = true;
    auto a = add_link(1);
    auto b = add_link(2);
    auto ctl = make();
    mic_settings_set(*ctl, {true, {}}, false);
    mic_set_view_focus(*ctl, 1);
    open_channel(*ctl, 1, 11, ShareState::Live);
    open_channel(*ctl, 2, 12, ShareState::Gated);
    auto capture = std::make_shared<StopTask>();
    ctl->m_capture_run = capture;
    mic_stop_all(*ctl, 0);
    EXPECT_TRUE(entries(*ctl).empty());
    EXPECT_EQ(a->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{11, 0}}));
    EXPECT_EQ(b->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{12, 0}}));
    EXPECT_TRUE(capture->stopped);
    EXPECT_EQ(mic_settings_get(*ctl), (MicSettings{true, {}}));
    EXPECT_EQ(mic_status_snapshot(*ctl).focus, 1);
    EXPECT_EQ(events.back()["targets"].size(), 0u);
}

TEST_F(LinkMicController, KickStartsOneCaptureTask) {
    auto ctl = make();
    mic_capture_kick(*ctl);
    mic_capture_kick(*ctl);
    EXPECT_EQ(captures_started, 1);
    while (ctl->capture_flags.cycle_again()) {
    }
    mic_capture_kick(*ctl);
    EXPECT_EQ(captures_started, 2);
}

}  // namespace mic_controller_test
