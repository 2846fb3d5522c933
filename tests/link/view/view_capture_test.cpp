// link_view_capture: the main window's view hands its input to the keyboard-and-mouse sharing's
// capture and takes it back; the controller's answer comes through the KVM hook (a double here).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/link/media/view/input_handover.hpp"
#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/fake_link.hpp"

namespace view_capture_test {

using namespace velorn;
using namespace velorn::app::link::media::view;
using core::ctx::Completer;
using core::ctx::Pending;
using nlohmann::json;

class RecordingSink final : public core::link::session::ChannelSink {
  public:
    std::vector<std::vector<std::uint8_t>> bodies;
    core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t,
                                            std::span<const std::uint8_t> body) override {
        bodies.emplace_back(body.begin(), body.end());
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

struct Asked {
    std::int64_t device = 0;
    std::optional<std::string> monitor;
    std::array<std::int32_t, 4> rect{};
};

struct CaptureRig {
    test::AppHarness h;
    std::vector<Asked> asked;
    std::optional<std::string> refusal;  // the controller's answer
    bool controller = true;
    bool stop_while_asked = false;  // the view ends while the controller takes the keyboard
    std::shared_ptr<test::FakeLink> link =
        std::make_shared<test::FakeLink>(core::link::session::PeerRecord{"peer", "linux", "", 601});
    std::shared_ptr<ViewSession> session;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    int reopened = 0;

    CaptureRig() {
        app::kvm::KvmControllerHooks hooks;
        hooks.view_capture = [this](std::int64_t d, std::optional<std::string> m,
                                    std::array<std::int32_t, 4> r) -> std::optional<Pending<Result<>>> {
            if (!controller) return std::nullopt;
            const bool on = m.has_value();
            asked.push_back({d, std::move(m), r});
            if (on && stop_while_asked) view_stop(*session, std::string("peer_closed"));
            Completer<Result<>> reply;
            auto pending = reply.pending();
            if (refusal) {
                reply.set(fail(*refusal));
            } else {
                reply.set(Result<>{});
            }
            return pending;
        };
        h.app().states().get<app::kvm::KvmShared>()->set_hooks(hooks);
        ViewSession::Options o;
        o.device = 601;
        o.link = link;
        session = std::make_shared<ViewSession>(std::move(o));
        session->reopen_input = [this](std::chrono::milliseconds) { ++reopened; };
        view_table_insert(session);
        view_on_input_opened(*session, InputChannel{sink, 12});
    }
    ~CaptureRig() { view_stop(*session, std::nullopt); }

    test::CallAnswer capture(const json& body, const std::string& window = "main") {
        json b = body;
        b["deviceId"] = 601;
        return h.call("link_view_capture", b.dump(), window);
    }
};

const json k_rect = {{"x", -1920}, {"y", 0}, {"w", 800}, {"h", 600}};

TEST(ViewCapture, BadRequestsAreRefusedBeforeAnythingIsAsked) {
    CaptureRig rig;
    const struct {
        json body;
        const char* window;
        const char* answer;
    } cases[] = {
        {{{"on", true}, {"rect", k_rect}, {"monitor", "m1"}}, "viewer", "forbidden"},
        {{{"on", true}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", nullptr}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 10}}}, {"monitor", "m1"}},
         "main",
         "bad_rect"},
        {{{"on", true}, {"rect", {0, 0, 32769, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, 0, 10, 32769}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, 0, -10, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, 0, 10, 10, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, true, 10, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {-2147483649LL, 0, 10, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, 0, 1e308, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {{"x", 0}, {"y", 0}, {"w", 10}}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", "0,0,10,10"}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, 0, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0.5, 0, 10, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {4294967296LL, 0, 10, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {{"x", "0"}, {"y", 0}, {"w", 10}, {"h", 10}}}, {"monitor", "m1"}},
         "main",
         "bad_rect"},
        {{{"on", true}, {"rect", {INT32_MAX, 0, 1, 10}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {0, INT32_MAX - 32767, 10, 32768}}, {"monitor", "m1"}}, "main", "bad_rect"},
        {{{"on", true}, {"rect", {{"x", INT32_MAX - 9}, {"y", 0}, {"w", 11}, {"h", 10}}}, {"monitor", "m1"}},
         "main",
         "bad_rect"},
        {{{"on", true}, {"rect", k_rect}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", ""}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", std::string(129, 'm')}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", 3}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", json::array()}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", {"m1", 2}}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", {"m1", ""}}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", {"m1", std::string(129, 'm')}}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", {{"id", "m1"}}}}, "main", "bad_monitors"},
        {{{"on", true}, {"rect", k_rect}, {"monitor", json(std::vector<std::string>(129, "m"))}},
         "main",
         "bad_monitors"},
    };
    for (const auto& c : cases) {
        const auto a = rig.capture(c.body, c.window);
        EXPECT_FALSE(a.resolved) << c.body.dump();
        EXPECT_EQ(a.json, json(c.answer).dump()) << c.body.dump();
    }
    EXPECT_EQ(rig.h.call("link_view_capture", R"({"deviceId":602,"on":false})").json, "\"not_viewing\"");
    EXPECT_TRUE(rig.asked.empty());
    EXPECT_FALSE(view_input_is_off(*rig.session));
    EXPECT_TRUE(rig.sink->bodies.empty());
}

TEST(ViewCapture, OnClosesTheViewsOwnInputUntilTheFallBack) {
    CaptureRig rig;
    EXPECT_EQ(rig.capture({{"on", false}}).json, "\"dom\"") << "nothing was handed over";
    EXPECT_TRUE(rig.asked.empty());

    auto a = rig.capture({{"on", true}, {"rect", {-1920, 0, 800, 600}}, {"monitor", {"m2", "m3"}}});
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.json, "\"capture\"");
    ASSERT_EQ(rig.asked.size(), 1U);
    EXPECT_EQ(rig.asked[0].device, 601);
    EXPECT_EQ(rig.asked[0].monitor, "m2");
    EXPECT_EQ(rig.asked[0].rect, (std::array<std::int32_t, 4>{-1920, 0, 800, 600}));
    EXPECT_TRUE(view_input_is_off(*rig.session));
    ASSERT_EQ(rig.sink->bodies.size(), 1U) << "the release batch";
    const auto release = core::kvm::input::kvm_frame_decode(rig.sink->bodies[0]);
    ASSERT_TRUE(release);
    ASSERT_EQ(release->messages.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<core::kvm::input::ReleaseAll>(release->messages[0]));
    EXPECT_TRUE(std::holds_alternative<core::kvm::input::Leave>(release->messages[1]));
    EXPECT_EQ(rig.link->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{12, 0}}));
    EXPECT_EQ(rig.h.call("link_view_input", R"({"deviceId":601,"events":[["key",4,true]]})").json,
              "\"input_unavailable\"")
        << "the view's own path stays closed";

    a = rig.capture({{"on", false}});
    EXPECT_EQ(a.json, "\"capture\"");
    ASSERT_EQ(rig.asked.size(), 2U);
    EXPECT_FALSE(rig.asked[1].monitor) << "the capture is stopped";
    EXPECT_TRUE(view_input_is_off(*rig.session));
    EXPECT_EQ(rig.reopened, 0);

    a = rig.capture({{"on", false}, {"fallback", true}});
    EXPECT_EQ(a.json, "\"dom\"");
    EXPECT_FALSE(view_input_is_off(*rig.session));
    EXPECT_EQ(rig.reopened, 1);
}

TEST(ViewCapture, OnWithTheFallBackGivesTheCaptureBackAtOnce) {
    CaptureRig rig;
    EXPECT_EQ(rig.capture({{"on", true}, {"rect", k_rect}, {"monitor", "m1"}, {"fallback", true}}).json,
              "\"dom\"");
    ASSERT_EQ(rig.asked.size(), 2U);
    EXPECT_EQ(rig.asked[0].monitor, "m1");
    EXPECT_FALSE(rig.asked[1].monitor);
    EXPECT_FALSE(view_input_is_off(*rig.session));
    EXPECT_EQ(rig.reopened, 1);
    view_stop(*rig.session, std::string("peer_closed"));
    EXPECT_EQ(rig.asked.size(), 2U) << "nothing is left to give back";
}

TEST(ViewCapture, ARefusalReopensTheViewsOwnInput) {
    for (const auto& [refusal, controller, expected] :
         std::vector<std::tuple<std::optional<std::string>, bool, std::string>>{
             {"busy", true, "busy"}, {"disabled", true, "disabled"}, {std::nullopt, false, "kvm_off"}}) {
        CaptureRig rig;
        rig.refusal = refusal;
        rig.controller = controller;
        const auto a = rig.capture({{"on", true}, {"rect", k_rect}, {"monitor", "m1"}});
        EXPECT_FALSE(a.resolved) << expected;
        EXPECT_EQ(a.json, json(expected).dump());
        EXPECT_FALSE(view_input_is_off(*rig.session)) << expected;
        EXPECT_EQ(rig.reopened, 1) << expected;
    }
}

TEST(ViewCapture, StoppingTheViewGivesTheCaptureBackFirst) {
    CaptureRig rig;
    ASSERT_EQ(rig.capture({{"on", true}, {"rect", k_rect}, {"monitor", "m1"}}).json, "\"capture\"");
    EXPECT_EQ(rig.h.call("link_view_stop", R"({"deviceId":601})").json, "null");
    ASSERT_EQ(rig.asked.size(), 2U);
    EXPECT_FALSE(rig.asked[1].monitor);
    EXPECT_FALSE(view_is_active(601));
}

TEST(ViewCapture, AViewThatEndsByItselfGivesTheCaptureBack) {
    CaptureRig rig;
    ASSERT_EQ(rig.capture({{"on", true}, {"rect", k_rect}, {"monitor", "m1"}}).json, "\"capture\"");
    view_stop(*rig.session, std::string("peer_closed"));
    ASSERT_EQ(rig.asked.size(), 2U);
    EXPECT_FALSE(rig.asked[1].monitor);
    // Taken back by the page first: the stop asks nothing more.
    CaptureRig again;
    ASSERT_EQ(again.capture({{"on", true}, {"rect", k_rect}, {"monitor", "m1"}}).json, "\"capture\"");
    ASSERT_EQ(again.capture({{"on", false}}).json, "\"capture\"");
    view_stop(*again.session, std::string("peer_closed"));
    EXPECT_EQ(again.asked.size(), 2U);
}

TEST(ViewCapture, AViewThatEndsWhileTheCaptureIsAskedGivesItBack) {
    CaptureRig rig;
    rig.stop_while_asked = true;
    const auto a = rig.capture({{"on", true}, {"rect", k_rect}, {"monitor", "m1"}});
    EXPECT_EQ(a.json, "\"not_viewing\"");
    ASSERT_EQ(rig.asked.size(), 2U) << "the capture taken for the ended view is stopped at once";
    EXPECT_EQ(rig.asked[1].device, 601);
    EXPECT_FALSE(rig.asked[1].monitor);
}

TEST(ViewCapture, TheLimitsThemselvesAreTaken) {
    const struct {
        json rect, monitor;
        std::array<std::int32_t, 4> asked;
        std::string shown;
    } cases[] = {
        {{INT32_MIN, INT32_MIN, 32768, 1}, std::string(128, 'm'), {INT32_MIN, INT32_MIN, 32768, 1},
         std::string(128, 'm')},
        {{{"x", INT32_MAX - 1}, {"y", INT32_MAX - 32768}, {"w", 1}, {"h", 32768}, {"z", "ignored"}},
         json(std::vector<std::string>(128, "n")),
         {INT32_MAX - 1, INT32_MAX - 32768, 1, 32768},
         "n"},
    };
    for (const auto& c : cases) {
        CaptureRig rig;
        EXPECT_EQ(rig.capture({{"on", true}, {"rect", c.rect}, {"monitor", c.monitor}}).json, "\"capture\"")
            << c.rect.dump();
        ASSERT_EQ(rig.asked.size(), 1U);
        EXPECT_EQ(rig.asked[0].rect, c.asked);
        EXPECT_EQ(rig.asked[0].monitor, c.shown);
    }
}

}  // namespace view_capture_test
