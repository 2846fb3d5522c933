// View mode: opening a view of a device (at once when its session is ready, else once it is), closing
// it, the way back from it, and the input a view window sends itself.

#include <gtest/gtest.h>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace view_mode_test {

using testing::CtlFixture;
namespace in = kvm::input;
namespace caps = link::caps_registry;
using nlohmann::json;

constexpr std::int64_t k_peer = 7;

struct ViewFixture : CtlFixture {
    std::vector<std::optional<caps::Cap>> replies;
    ViewFixture() {
        ctl->handle(
            ev::DevicesFetched{{json{{"deviceId", k_peer},
                                     {"screens",
                                      {{{"id", "a"}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}},
                                       {{"id", "b"}, {"x", 1920}, {"y", 0}, {"w", 1280}, {"h", 1024}}}}}}});
        emitted.clear();
    }
    std::optional<caps::Cap> open(std::optional<std::string> monitor, std::int64_t device = k_peer) {
        std::optional<caps::Cap> answer;
        bool answered = false;
        ctl->handle(ev::OpenView{std::move(monitor), device, view::ViewRect{10, 20, 640, 512},
                                 [&](std::optional<caps::Cap> c) {
                                     answer = std::move(c);
                                     answered = true;
                                 }});
        EXPECT_TRUE(answered);
        return answer;
    }
    std::optional<caps::Cap> view_input(std::int64_t device, std::vector<in::InputMsg> msgs) {
        std::optional<caps::Cap> answer;
        ctl->handle(ev::ViewInput{device, std::move(msgs),
                                  [&](std::optional<caps::Cap> c) { answer = std::move(c); }});
        return answer;
    }
    std::vector<json> view_modes() const {
        std::vector<json> out;
        for (const auto& e : events_named("kvm:view-mode")) out.push_back(e.payload);
        return out;
    }
    std::vector<bool> set_active(const std::string& id) {
        std::vector<bool> out;
        for (const auto& c : planes[id]) {
            if (const auto* a = std::get_if<PlaneSetActive>(&c)) out.push_back(a->on);
        }
        return out;
    }
};

std::string reason_of(const std::optional<caps::Cap>& c) {
    if (!c) return "none";
    if (const auto* u = std::get_if<caps::CapUnsupported>(&*c)) return u->reason.code;
    if (std::holds_alternative<caps::CapDisabled>(*c)) return "disabled";
    return "other";
}

TEST(KvmViewMode, AReadySessionIsDrivenFromTheWindowAtOnce) {
    ViewFixture f;
    f.CtlFixture::open("s1", k_peer, false);
    EXPECT_EQ(reason_of(f.open("b")), "none");
    ASSERT_TRUE(f.ctl->target());
    EXPECT_EQ(f.ctl->target()->mode, ControlMode::capture);
    EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"view_grab"})) << "no park, no pointer hold";
    EXPECT_EQ(f.set_active("s1"), (std::vector<bool>{true}));
    EXPECT_EQ(f.sent("s1"),
              (std::vector<in::InputMsg>{in::Enter{in::k_side_none, 0, 0, 0, in::Point{2560, 512}}}));
    {
        std::lock_guard lock(f.shared->route.mutex);
        const auto& r = f.shared->route.state;
        EXPECT_EQ(r.target, k_peer);
        ASSERT_TRUE(r.view);
        EXPECT_EQ(*r.view, (view::ViewGeometry{{10, 20, 640, 512}, {1920, 0, 1280, 1024}, {0, 0, 3200, 1080}}));
    }
    EXPECT_TRUE(f.shared->channel);
    EXPECT_EQ(f.view_modes(),
              (std::vector<json>{{{"deviceId", k_peer}, {"state", "active"}, {"input", "capture"}}}));
    EXPECT_EQ(f.focus.back(), (std::pair<std::int64_t, std::uint8_t>{k_peer, 2}));
    EXPECT_TRUE(f.connects.empty());

    // The same view again refreshes the geometry only.
    f.ctl->handle(ev::OpenView{"a", k_peer, view::ViewRect{0, 0, 100, 100}, nullptr});
    EXPECT_EQ(f.sent("s1").size(), 1U);
    EXPECT_EQ(f.view_modes().size(), 1U);
    {
        std::lock_guard lock(f.shared->route.mutex);
        EXPECT_EQ(f.shared->route.state.view->screen, (view::ViewRect{0, 0, 1920, 1080}));
    }

    // Closing gives the keyboard back and tells the peer.
    EXPECT_EQ(reason_of(f.open(std::nullopt)), "none");
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.capture->calls.back(), "view_ungrab");
    EXPECT_EQ(f.sent("s1").back(), in::InputMsg(in::ReleaseAll{0}));
    EXPECT_EQ(f.set_active("s1"), (std::vector<bool>{true, false}));
    EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "off"}}));
    EXPECT_FALSE(f.shared->channel);
    std::lock_guard lock(f.shared->route.mutex);
    EXPECT_FALSE(f.shared->route.state.view);
    EXPECT_FALSE(f.shared->route.state.target);
}

TEST(KvmViewMode, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        std::function<void(ViewFixture&)> setup;
        std::string reason;
        std::size_t requests;
    };
    const Case cases[] = {
        {"sharing off", [](ViewFixture& f) { f.shared->settings.enabled = false; }, "disabled", 0},
        {"a peer drives this computer", [](ViewFixture& f) { f.CtlFixture::open("in", 9, true); }, "busy", 0},
        {"the keyboard is held elsewhere",
         [](ViewFixture& f) {
             f.CtlFixture::open("s1", k_peer, false);
             f.capture->view_refusal = "grab: keyboard";
         },
         "grab: keyboard", 0},
        {"the peer's key did not decode",
         [](ViewFixture& f) { f.CtlFixture::open("s1", k_peer, false, false); }, "not_controllable", 0},
        {"the peer's input desktop is special",
         [](ViewFixture& f) {
             f.CtlFixture::open("s1", k_peer, false);
             f.msgs("s1", {in::InputState{2, 0}});
         },
         "remote_secure", 0},
        {"capture is not running",
         [](ViewFixture& f) {
             f.CtlFixture::open("s1", k_peer, false);
             f.shared->capture.reset();
         },
         "capture_failed", 0},
        // Without a session the view is a switch of origin View: a stop 4 s old no longer holds it.
        {"the user stopped the peer 3 s ago",
         [](ViewFixture& f) {
             f.ctl->mark_user_stopped(k_peer, false);
             f.clock.advance(std::chrono::seconds(3));
         },
         "stopped", 0},
        {"the peer drives this computer", [](ViewFixture& f) {
             KvmSession s;
             s.id = "in";
             s.device_id = k_peer;
             s.controlled = true;
             s.state = 1;
             f.ctl->handle(ev::SessionOpened{std::move(s)});
         },
         "peer_controls_you", 0},
        {"the identity key is locked", [](ViewFixture& f) { f.identity_error = "keystore_locked"; },
         "keystore_locked", 0},
    };
    for (const auto& c : cases) {
        ViewFixture f;
        c.setup(f);
        f.emitted.clear();
        EXPECT_EQ(reason_of(f.open("a")), c.reason) << c.what;
        EXPECT_EQ(f.connects.size(), c.requests) << c.what;
        EXPECT_FALSE(f.ctl->target()) << c.what;
        EXPECT_FALSE(f.ctl->pending_view()) << c.what;
        EXPECT_TRUE(f.view_modes().empty()) << c.what;
        EXPECT_TRUE(f.sent("s1").empty()) << c.what << ": nothing reached the peer";
        EXPECT_FALSE(f.shared->channel) << c.what;
        std::lock_guard lock(f.shared->route.mutex);
        EXPECT_FALSE(f.shared->route.state.view) << c.what;
        EXPECT_FALSE(f.shared->route.state.target) << c.what;
    }
}

TEST(KvmViewMode, WithoutASessionTheViewWaitsForIt) {
    ViewFixture f;
    EXPECT_EQ(reason_of(f.open("a")), "none");
    EXPECT_EQ(f.connects, (std::vector<std::int64_t>{k_peer}));
    ASSERT_TRUE(f.ctl->pending_view());
    EXPECT_EQ(f.ctl->pending_view()->device, k_peer);
    EXPECT_EQ(f.view_modes(), (std::vector<json>{{{"deviceId", k_peer}, {"state", "pending"}}}));
    EXPECT_FALSE(f.ctl->target());

    // A second ask while the session comes up waits on the same session.
    KvmSession s;
    s.id = "s1";
    s.device_id = k_peer;
    s.peer_key = std::array<std::uint8_t, 32>{};
    s.state = 1;
    s.plane = [&f](PlaneCommand c) {
        f.planes["s1"].push_back(std::move(c));
        return true;
    };
    f.ctl->handle(ev::SessionOpened{std::move(s)});
    EXPECT_EQ(reason_of(f.open("a")), "none");
    EXPECT_EQ(f.connects.size(), 1U);

    // A session of another device becoming ready changes nothing.
    f.CtlFixture::open("other", 8, false);
    f.ctl->handle(ev::SessionStarted{"other"});
    EXPECT_TRUE(f.ctl->pending_view());

    f.ctl->handle(ev::SessionStarted{"s1"});
    EXPECT_FALSE(f.ctl->pending_view());
    ASSERT_TRUE(f.ctl->target());
    EXPECT_EQ(f.ctl->target()->session_id, "s1");
    EXPECT_EQ(f.ctl->target()->mode, ControlMode::capture);
    EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "active"}, {"input", "capture"}}));
    EXPECT_EQ(f.sent("s1"),
              (std::vector<in::InputMsg>{in::Enter{in::k_side_none, 0, 0, 0, in::Point{960, 540}}}));
}

TEST(KvmViewMode, AsksRepeatedWhileWaitingStartOneSession) {
    ViewFixture f;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reason_of(f.open("a")), "none");
    EXPECT_EQ(f.connects, (std::vector<std::int64_t>{k_peer}));
    // Once that ask ended in a refusal, the next one asks again.
    f.ctl->handle(ev::ConnectFailed{"peer", "timeout", k_peer});
    f.ctl->handle(ev::ConnectFinished{k_peer, f.connect_tasks.back().request});
    EXPECT_FALSE(f.ctl->pending_view());
    f.open("a");
    f.open("b");
    EXPECT_EQ(f.connects.size(), 2U);
    ASSERT_TRUE(f.ctl->pending_view());
    EXPECT_EQ(f.ctl->pending_view()->geometry.screen, (view::ViewRect{1920, 0, 1280, 1024})) << "the last ask's";
}

TEST(KvmViewMode, AStopWhileTheViewWaitsKeepsItFromOpeningLater) {
    const struct {
        const char* what;
        std::function<void(ViewFixture&)> stop;
        const char* reason;
    } cases[] = {
        {"the emergency chord", [](ViewFixture& f) { f.ctl->handle(ev::EmergencyChord{}); }, "emergency"},
        {"stopped by the user", [](ViewFixture& f) { f.ctl->handle(ev::UserStop{k_peer}); }, "user"},
    };
    for (const auto& c : cases) {
        ViewFixture f;
        ASSERT_EQ(reason_of(f.open("a")), "none");
        ASSERT_TRUE(f.ctl->pending_view());
        c.stop(f);
        EXPECT_FALSE(f.ctl->pending_view()) << c.what;
        EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "off"}, {"reason", c.reason}}))
            << c.what;
        // The session asked for before the stop comes up afterwards: nothing is taken for it.
        f.capture->calls.clear();
        f.CtlFixture::open("s1", k_peer, false);
        f.ctl->handle(ev::SessionStarted{"s1"});
        EXPECT_FALSE(f.ctl->target()) << c.what;
        EXPECT_TRUE(std::find(f.capture->calls.begin(), f.capture->calls.end(), "view_grab") ==
                    f.capture->calls.end())
            << c.what << ": the keyboard stays here";
        EXPECT_TRUE(f.sent("s1").empty()) << c.what;
    }
}

TEST(KvmViewMode, AWaitingViewThatCannotOpenIsReportedOff) {
    const struct {
        const char* what;
        std::function<void(ViewFixture&)> step;
        std::string reason;
    } cases[] = {
        {"the connect failed",
         [](ViewFixture& f) {
             f.ctl->handle(ev::ConnectFailed{"peer7", "not_granted", k_peer});
         },
         "not_granted"},
        {"the session ended before it was ready",
         [](ViewFixture& f) {
             KvmSession s;
             s.id = "s1";
             s.device_id = k_peer;
             s.state = 1;
             f.ctl->handle(ev::SessionOpened{std::move(s)});
             f.ctl->handle(ev::EndControl{"s1", "timeout"});
         },
         "timeout"},
        {"the ready session cannot be driven",
         [](ViewFixture& f) {
             f.capture->view_refusal = "grab: keyboard";
             f.CtlFixture::open("s1", k_peer, false);
             f.ctl->handle(ev::SessionStarted{"s1"});
         },
         "error"},
        {"a hostile reason text",
         [](ViewFixture& f) {
             f.ctl->handle(ev::ConnectFailed{"x", "a\"b\n<c>", k_peer});
         },
         "error"},
    };
    for (const auto& c : cases) {
        ViewFixture f;
        ASSERT_EQ(reason_of(f.open("a")), "none") << c.what;
        c.step(f);
        EXPECT_FALSE(f.ctl->pending_view()) << c.what;
        EXPECT_FALSE(f.ctl->target()) << c.what;
        EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "off"}, {"reason", c.reason}}))
            << c.what;
    }
    // Closing a waiting view drops it without a word.
    ViewFixture f;
    f.open("a");
    f.open(std::nullopt);
    EXPECT_FALSE(f.ctl->pending_view());
    f.CtlFixture::open("s1", k_peer, false);
    f.ctl->handle(ev::SessionStarted{"s1"});
    EXPECT_FALSE(f.ctl->target());
}

TEST(KvmViewMode, OneTargetAtATime) {
    ViewFixture f;
    f.CtlFixture::open("p", 8, false);
    f.CtlFixture::open("s1", k_peer, false);
    ASSERT_FALSE(f.ctl->enter_remote(8, in::k_side_none, 0, std::nullopt));
    f.capture->calls.clear();

    // A view replaces the pointer target: that one is left with reason 2, without a view event.
    EXPECT_EQ(reason_of(f.open("a")), "none");
    EXPECT_EQ(f.sent("p").back(), in::InputMsg(in::ReleaseAll{2}));
    EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"ungrab", "unpark", "view_grab"}));
    EXPECT_EQ(f.view_modes().size(), 1U);

    // Closing the view while the pointer drives a peer leaves that alone.
    f.open(std::nullopt);
    ASSERT_FALSE(f.ctl->enter_remote(8, in::k_side_none, 0, std::nullopt));
    const auto before = f.sent("p").size();
    f.open(std::nullopt);
    EXPECT_EQ(f.ctl->target()->session_id, "p");
    EXPECT_EQ(f.sent("p").size(), before);

    // A page-driven view: leaving it sends the event and leaves the capture alone.
    f.capture->calls.clear();
    EXPECT_FALSE(f.ctl->view_capture_start("s1", ControlMode::dom, view::ViewGeometry{}));
    EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "active"}, {"input", "dom"}}));
    EXPECT_EQ(f.capture->calls, (std::vector<std::string>{"ungrab", "unpark"}))
        << "only the pointer target's way back";
    EXPECT_FALSE(f.shared->channel) << "the page delivers the input itself";
    f.capture->calls.clear();
    f.ctl->leave_target(0, std::nullopt);
    EXPECT_TRUE(f.capture->calls.empty());
    EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "off"}}));

    // The emergency chord ends a view like any target.
    f.open("a");
    f.ctl->handle(ev::EmergencyChord{});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "off"}}));
    EXPECT_NE(std::find(f.capture->calls.begin(), f.capture->calls.end(), "view_ungrab"),
              f.capture->calls.end());
}

TEST(KvmViewMode, ClosingAnotherDevicesViewLeavesThisOneAlone) {
    // The view of device 8 was replaced by the view of k_peer (its window still open); device 9 waits.
    ViewFixture f;
    f.CtlFixture::open("p", 8, false);
    f.CtlFixture::open("s1", k_peer, false);
    ASSERT_EQ(reason_of(f.open("a", 8)), "none");
    ASSERT_EQ(reason_of(f.open("a")), "none");
    ASSERT_EQ(f.ctl->target()->device, k_peer);
    const auto sent = f.sent("s1").size();
    const auto modes = f.view_modes().size();
    f.open(std::nullopt, 8);
    ASSERT_TRUE(f.ctl->target());
    EXPECT_EQ(f.ctl->target()->device, k_peer);
    EXPECT_EQ(f.sent("s1").size(), sent) << "nothing released on the viewed peer";
    EXPECT_EQ(f.view_modes().size(), modes);
    {
        std::lock_guard lock(f.shared->route.mutex);
        EXPECT_TRUE(f.shared->route.state.view);
    }
    EXPECT_EQ(f.capture->calls.back(), "view_grab") << "the keyboard stays held for the viewed peer";

    f.open("a", 9);
    ASSERT_TRUE(f.ctl->pending_view());
    f.open(std::nullopt, 8);
    EXPECT_TRUE(f.ctl->pending_view()) << "another device's close keeps the waiting view";
    f.open(std::nullopt, 9);
    EXPECT_FALSE(f.ctl->pending_view());
    f.open(std::nullopt);
    EXPECT_FALSE(f.ctl->target());
}

TEST(KvmViewMode, TheWindowMovedWhileAButtonIsHeld) {
    ViewFixture f;
    f.CtlFixture::open("s1", k_peer, false);
    ASSERT_EQ(reason_of(f.open("a")), "none");
    CaptureRouter router{f.shared, [](KvmEvent) { return true; }, f.clock};
    const auto move = [&](std::int32_t x, std::int32_t y) {
        return router.pointer({PointerEvent::Kind::motion, x, y, 1, 1, 0, false});
    };
    const auto button = [&](bool down) {
        return router.pointer({PointerEvent::Kind::button, 0, 0, 0, 0, 1, down});
    };
    move(100, 100);
    ASSERT_TRUE(button(true));
    // Dragged by its title bar while the button is down: the mapping follows the new place.
    f.ctl->handle(ev::OpenView{"a", k_peer, view::ViewRect{200, 200, 640, 512}, nullptr});
    move(200, 200);
    EXPECT_EQ(f.sent("s1").back(), in::InputMsg(in::Abs{0, 0, 0}));
    move(839, 711);
    EXPECT_EQ(f.sent("s1").back(), in::InputMsg(in::Abs{0, 39313, 65535}));
    EXPECT_TRUE(button(false)) << "the release of a button pressed for the peer is the peer's";
    EXPECT_EQ(f.sent("s1").back(), in::InputMsg(in::Button{1, false}));
    ASSERT_TRUE(button(true));
    move(10, 10);
    EXPECT_EQ(f.sent("s1").back(), in::InputMsg(in::Abs{0, 0, 0})) << "a drag goes on clamped";
}

TEST(KvmViewMode, HowEverAViewEndsNothingStaysHeld) {
    const struct {
        const char* what;
        std::function<void(ViewFixture&)> stop;
    } cases[] = {
        {"closed by the page", [](ViewFixture& f) { f.open(std::nullopt); }},
        {"the session ended", [](ViewFixture& f) { f.ctl->handle(ev::EndControl{"s1", "peer_closed"}); }},
        {"stopped by the user", [](ViewFixture& f) { f.ctl->handle(ev::UserStop{k_peer}); }},
        {"the keyboard grab lost", [](ViewFixture& f) { f.ctl->handle(ev::GrabLost{}); }},
        {"the display gone", [](ViewFixture& f) { f.ctl->handle(ev::CaptureError{"display_closed"}); }},
        {"the emergency chord", [](ViewFixture& f) { f.ctl->handle(ev::EmergencyChord{}); }},
        {"the peer's input desktop turned special", [](ViewFixture& f) { f.msgs("s1", {in::InputState{2, 0}}); }},
    };
    for (const auto& c : cases) {
        ViewFixture f;
        f.CtlFixture::open("s1", k_peer, false);
        ASSERT_EQ(reason_of(f.open("a")), "none");
        CaptureRouter router{f.shared, [](KvmEvent) { return true; }, f.clock};
        router.pointer({PointerEvent::Kind::motion, 100, 100, 1, 1, 0, false});
        ASSERT_TRUE(router.pointer({PointerEvent::Kind::button, 0, 0, 0, 0, 1, true}));
        ASSERT_TRUE(router.key(4, true));
        ASSERT_TRUE(router.key(225, true));
        const auto held = f.sent("s1").size();
        c.stop(f);
        const auto sent = f.sent("s1");
        ASSERT_GT(sent.size(), held) << c.what;
        EXPECT_TRUE(std::any_of(sent.begin() + static_cast<std::ptrdiff_t>(held), sent.end(),
                                [](const in::InputMsg& m) { return std::holds_alternative<in::ReleaseAll>(m); }))
            << c.what << ": the peer lets go";
        EXPECT_FALSE(f.ctl->target()) << c.what;
        EXPECT_NE(std::find(f.capture->calls.begin(), f.capture->calls.end(), "view_ungrab"),
                  f.capture->calls.end())
            << c.what << ": the keyboard is given back here";
        EXPECT_EQ(f.view_modes().back(), (json{{"deviceId", k_peer}, {"state", "off"}})) << c.what;
        EXPECT_FALSE(f.shared->channel) << c.what;
        // The releases that follow neither reach the peer nor land here as strays.
        EXPECT_TRUE(router.key(4, false)) << c.what;
        EXPECT_TRUE(router.key(225, false)) << c.what;
        router.pointer({PointerEvent::Kind::button, 0, 0, 0, 0, 1, false});
        router.pointer({PointerEvent::Kind::motion, 120, 120, 1, 1, 0, false});
        EXPECT_EQ(f.sent("s1").size(), sent.size()) << c.what;
        std::lock_guard lock(f.shared->route.mutex);
        EXPECT_FALSE(f.shared->route.state.view) << c.what;
        EXPECT_FALSE(f.shared->route.state.target) << c.what;
    }
}

TEST(KvmViewMode, ThePeersEdgeExitsDoNotEndAView) {
    ViewFixture f;
    f.CtlFixture::open("s1", k_peer, false);
    ASSERT_EQ(reason_of(f.open("a")), "none");
    const auto before = f.sent("s1").size();
    f.msgs("s1", {in::Leave{0, 100, in::Point{0, 500}}, in::Leave{1, 0, std::nullopt}, in::Leave{}});
    ASSERT_TRUE(f.ctl->target());
    EXPECT_EQ(f.ctl->target()->mode, ControlMode::capture);
    EXPECT_EQ(f.sent("s1").size(), before);
    EXPECT_EQ(f.view_modes().size(), 1U);
    std::lock_guard lock(f.shared->route.mutex);
    EXPECT_TRUE(f.shared->route.state.view);
}

TEST(KvmViewMode, ViewInputNeedsAViewOfThatDevice) {
    const std::vector<in::InputMsg> batch = {in::Key{7, 4, 1}, in::ReleaseAll{1}, in::End{5},
                                             in::Abs{0, 1, 2}, in::Grants{}};
    const struct {
        const char* what;
        std::function<void(ViewFixture&)> setup;
        std::int64_t device;
        bool accepted;
    } cases[] = {
        {"no target", [](ViewFixture&) {}, k_peer, false},
        {"the pointer drives the device",
         [](ViewFixture& f) { ASSERT_FALSE(f.ctl->enter_remote(k_peer, in::k_side_none, 0, std::nullopt)); },
         k_peer, false},
        {"another device is viewed", [](ViewFixture& f) { f.open("a"); }, 8, false},
        {"a captured view", [](ViewFixture& f) { f.open("a"); }, k_peer, true},
        {"a page-driven view",
         [](ViewFixture& f) {
             ASSERT_FALSE(f.ctl->view_capture_start("s1", ControlMode::dom, view::ViewGeometry{}));
         },
         k_peer, true},
    };
    for (const auto& c : cases) {
        ViewFixture f;
        f.CtlFixture::open("s1", k_peer, false);
        c.setup(f);
        const auto before = f.sent("s1").size();
        f.clock.advance(std::chrono::seconds(5));
        const auto answer = f.view_input(c.device, batch);
        EXPECT_EQ(reason_of(answer), c.accepted ? "none" : "view_not_active") << c.what;
        const auto sent = f.sent("s1");
        if (c.accepted) {
            ASSERT_EQ(sent.size(), before + 2) << c.what;
            EXPECT_EQ(sent[before], in::InputMsg(in::Key{7, 4, 1})) << c.what;
            EXPECT_EQ(sent[before + 1], in::InputMsg(in::Abs{0, 1, 2})) << c.what;
            std::lock_guard lock(f.shared->route.mutex);
            EXPECT_EQ(f.shared->route.state.last_input, f.clock.now()) << c.what;
        } else {
            EXPECT_EQ(sent.size(), before) << c.what;
        }
    }
    // Only messages a view may not send: nothing goes out, the answer is still success.
    ViewFixture f;
    f.CtlFixture::open("s1", k_peer, false);
    f.open("a");
    auto before = f.planes["s1"].size();
    EXPECT_EQ(reason_of(f.view_input(k_peer, {in::End{1}, in::ReleaseAll{0}, in::Exits{}})), "none");
    EXPECT_EQ(f.planes["s1"].size(), before);
    // A flood goes in order, in batches of at most 512.
    std::vector<in::InputMsg> flood;
    for (std::uint16_t i = 0; i < 1300; ++i) {
        flood.push_back(in::Abs{0, i, i});
        if (i % 2) flood.push_back(in::Unknown{99});
    }
    before = f.planes["s1"].size();
    EXPECT_EQ(reason_of(f.view_input(k_peer, flood)), "none");
    std::vector<std::size_t> sizes;
    std::uint16_t next = 0;
    for (std::size_t i = before; i < f.planes["s1"].size(); ++i) {
        const auto& b = std::get<PlaneBatch>(f.planes["s1"][i]);
        sizes.push_back(b.msgs.size());
        for (const auto& m : b.msgs) EXPECT_EQ(std::get<in::Abs>(m).x, next++);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{512, 512, 276}));
}

TEST(KvmViewRequest, TheFrontEndIsAskedToShowTheDeviceOrTheUserToldWhyNot) {
    const struct {
        const char* what;
        std::optional<caps::Cap> cap;
        std::optional<std::string> reason;  // none: the view is asked for
    } cases[] = {
        {"supported", caps::CapSupported{}, std::nullopt},
        {"unsupported", caps::CapUnsupported{caps::Reason{"view_decode_failed", {}}, std::nullopt},
         "view_decode_failed"},
        {"needs a permission",
         caps::CapNeedsPermission{caps::Reason{"portal_denied", {}},
                                  caps::Fix{caps::Fix::Kind::RestartPortal, ""}},
         "portal_denied"},
        {"disabled", caps::CapDisabled{}, "disabled_by_user"},
        {"checking", caps::CapChecking{}, "disabled_by_user"},
        {"not in the record", std::nullopt, "not_in_build"},
    };
    for (const auto& c : cases) {
        ViewFixture f;
        f.screen_view = c.cap;
        f.CtlFixture::open("p", 8, false);
        ASSERT_FALSE(f.ctl->enter_remote(8, in::k_side_none, 0, std::nullopt));
        f.emitted.clear();
        f.ctl->request_view(k_peer, "remote");
        if (c.reason) {
            ASSERT_EQ(f.emitted.size(), 1U) << c.what;
            EXPECT_EQ(f.emitted[0].event, "kvm:notice") << c.what;
            EXPECT_EQ(
                f.emitted[0].payload,
                (json{
                    {"code", "view_unavailable"}, {"deviceId", k_peer}, {"name", ""}, {"reason", *c.reason}}))
                << c.what;
            EXPECT_TRUE(f.ctl->target()) << c.what << ": the pointer target stays";
            EXPECT_EQ(f.main_shows, 0) << c.what;
            continue;
        }
        EXPECT_FALSE(f.ctl->target()) << c.what;
        EXPECT_EQ(f.sent("p").back(), in::InputMsg(in::ReleaseAll{2}))
            << c.what << ": left before the request";
        ASSERT_EQ(f.emitted.size(), 2U) << c.what;
        EXPECT_EQ(f.emitted[0].event, "kvm:view-request");
        EXPECT_EQ(
            f.emitted[0].payload.dump(),
            json({{"deviceId", k_peer}, {"name", ""}, {"presence", "remote"}, {"source", "hotkey"}}).dump());
        EXPECT_EQ(f.emitted[1].event, "link:view");
        EXPECT_EQ(f.emitted[1].payload, (json{{"kind", "open"}, {"deviceId", k_peer}}));
        EXPECT_EQ(f.main_shows, 1);
    }
}

}  // namespace view_mode_test
}  // namespace velorn::core::kvm::ctl
