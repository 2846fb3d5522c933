// The controller as the application's start-up starts it with the X11 capture: the commands reach it, the capture
// is taken while sharing is on and given back at the exit, the emergency chord typed on the display
// reaches it through the capture's router, on Wayland it runs without a capture and says why, the
// emergency watch of a controlling device's channels is one capture they share, and the application's
// stop ends its thread before the application's parts go.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/device_watches.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "platform/include/input/input_capture.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"

namespace kvm_input_wiring_test {
namespace {

using namespace velorn;
using nlohmann::json;
using test::core_task::eventually;

struct QuietSink final : platform::input::InputCaptureSink {
    bool on_key(std::uint16_t, bool) override { return false; }
    bool on_pointer(const platform::input::PointerEvent&) override { return false; }
    void on_error(const std::string&) override {}
};

std::expected<std::unique_ptr<platform::input::InputCapture>, std::string> second_capture() {
    return platform::input::input_capture_start(platform::input::InputCaptureMode::Full,
                                                std::make_shared<QuietSink>());
}

test::AppHarness::Options with_kvm_input() {
    test::AppHarness::Options o;
    o.kvm_input = true;
    return o;
}

// Sharing switched on as the page's enabling leaves it; the controller reconciles at once.
void sharing_on(test::AppHarness& h) {
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    auto s = kvm->settings();
    s.enabled = true;
    s.enable_ack = true;
    kvm->set_settings(s);
    ASSERT_TRUE(kvm->post_settings_changed());
}

json status(test::AppHarness& h) {
    const auto answer = h.call("kvm_status");
    EXPECT_TRUE(answer.resolved) << answer.json;
    return json::parse(answer.json);
}

// Restores the session type a case changed.
class SessionType {
public:
    explicit SessionType(const char* value) {
        if (const char* was = std::getenv("XDG_SESSION_TYPE")) m_was = was;
        ::setenv("XDG_SESSION_TYPE", value, 1);
    }
    ~SessionType() {
        if (m_was) {
            ::setenv("XDG_SESSION_TYPE", m_was->c_str(), 1);
        } else {
            ::unsetenv("XDG_SESSION_TYPE");
        }
    }

private:
    std::optional<std::string> m_was;
};

TEST(KvmInputWiring, CommandsAnswerFromTheController) {
    SessionType x11("x11");
    test::AppHarness h(with_kvm_input());
    // Without the controller this is "closed".
    EXPECT_TRUE(h.call("kvm_emergency_stop").resolved);
    const json s = status(h);
    EXPECT_TRUE(s["edgePausedUntil"].is_number()) << s.dump();
    EXPECT_EQ(s["state"], "off");
    EXPECT_EQ(s["supported"], false);  // sharing is off: no capture
    EXPECT_TRUE(second_capture());  // and the display is free
}

TEST(KvmInputWiring, SharingTakesTheCaptureAndTheExitGivesItBack) {
    SessionType x11("x11");
    test::AppHarness h(with_kvm_input());
    sharing_on(h);
    ASSERT_TRUE(eventually([&] { return status(h)["supported"] == true; }));
    EXPECT_EQ(status(h)["canControl"], true);
    EXPECT_EQ(second_capture().error(), "capture_busy");

    // The chord typed on the display goes through the capture's router to the controller.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+shift+F12"), 0);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : h.shell().emitted_named("kvm:notice")) {
            if (json::parse(e.payload)["code"] == "emergency") return true;
        }
        return false;
    }));
    EXPECT_TRUE(status(h)["edgePausedUntil"].is_number());

    app::kvm::kvm_controller_stop(h.app());
    auto again = second_capture();
    ASSERT_TRUE(again) << again.error();
    (*again)->stop();
}

TEST(KvmInputWiring, OnWaylandTheControllerRunsWithoutCaptureAndSaysWhy) {
    test::capture_log();
    SessionType wayland("wayland");
    test::AppHarness h(with_kvm_input());
    sharing_on(h);
    const auto capture_failed = [&] {
        for (const auto& e : h.shell().emitted_named("kvm:error")) {
            if (json::parse(e.payload)["code"] == "capture_failed") return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(capture_failed));
    EXPECT_GE(test::count_in(test::logged_text(), "wayland_unsupported"), 1U);
    const json s = status(h);
    EXPECT_EQ(s["supported"], false);
    EXPECT_EQ(s["state"], "armed");
    EXPECT_TRUE(h.call("kvm_emergency_stop").resolved);
}

// Two channels of one device accepted while this computer is not controlling: both watch through one
// capture, which runs while either channel holds it and is given back with the last; another device
// meanwhile finds it busy.
TEST(KvmInputWiring, TheChannelsOfADeviceShareOneWatch) {
    SessionType x11("x11");
    test::AppHarness h(with_kvm_input());
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    const auto start = kvm->input_hooks().emergency_watch_start;
    ASSERT_TRUE(start);
    auto watches = std::make_shared<app::kvm::DeviceWatches>();

    auto dropped = watches->lease(5, start);
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(*dropped);
    auto opened = watches->lease(5, start);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(*opened);
    EXPECT_EQ(second_capture().error(), "capture_busy");
    auto other = watches->lease(6, start);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "busy");

    // The channel that never opened goes (its lease stopped twice counts once): the watch stays.
    (*dropped)->stop();
    (*dropped)->stop();
    dropped->reset();
    EXPECT_TRUE(watches->running(5));
    EXPECT_EQ(second_capture().error(), "capture_busy");

    // The opened channel's session ends: the capture is free.
    opened->reset();
    EXPECT_FALSE(watches->running(5));
    auto again = second_capture();
    ASSERT_TRUE(again) << again.error();
    (*again)->stop();
}

// A watch whose stop waits for `go` before it gives the capture back, and says when it began.
class SlowStop final : public core::kvm::session::EmergencyWatch {
public:
    SlowStop(std::shared_ptr<core::kvm::session::EmergencyWatch> inner, std::shared_future<void> go, std::promise<void>& began)
        : m_inner(std::move(inner)), m_go(std::move(go)), m_began(began) {}
    void stop() override {
        m_began.set_value();
        m_go.wait();
        m_inner->stop();
    }

private:
    std::shared_ptr<core::kvm::session::EmergencyWatch> m_inner;
    std::shared_future<void> m_go;
    std::promise<void>& m_began;
};

// A device's last lease going while another device's channel asks for a watch: that start comes after
// the capture was given back, and takes it.
TEST(KvmInputWiring, ALeaseReleasedBeforeAnotherStartIsGivenBackFirst) {
    SessionType x11("x11");
    test::AppHarness h(with_kvm_input());
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    const auto start = kvm->input_hooks().emergency_watch_start;
    ASSERT_TRUE(start);
    auto watches = std::make_shared<app::kvm::DeviceWatches>();

    std::promise<void> go;
    std::promise<void> began;
    const app::kvm::DeviceWatches::Start slow = [&]() -> app::kvm::DeviceWatches::Start::result_type {
        auto inner = start();
        if (!inner || !*inner) return inner;
        return std::make_shared<SlowStop>(std::move(*inner), go.get_future().share(), began);
    };
    auto first = watches->lease(5, slow);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());

    std::thread releasing([&] { first->reset(); });
    began.get_future().wait();
    auto next = std::async(std::launch::async, [&] { return watches->lease(6, start); });
    // The other start does not answer while the capture is still being given back.
    const bool early = next.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    go.set_value();
    releasing.join();
    auto other = next.get();
    EXPECT_FALSE(early);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(*other);
    other->reset();
    EXPECT_FALSE(watches->running(6));
}

// A device's channel dropped before it opened gives its watch back later, elsewhere: another device
// asking meanwhile waits for that stop, and then takes the capture instead of being refused "busy".
TEST(KvmInputWiring, AWatchStoppedLaterIsGivenBackBeforeAnotherStart) {
    SessionType x11("x11");
    test::AppHarness h(with_kvm_input());
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    const auto start = kvm->input_hooks().emergency_watch_start;
    ASSERT_TRUE(start);
    auto watches = std::make_shared<app::kvm::DeviceWatches>();
    auto first = watches->lease(5, start);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());

    auto later = watches->stop_later(std::move(*first));
    auto next = std::async(std::launch::async, [&] { return watches->lease(6, start); });
    const bool early = next.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    std::thread([later = std::move(later)] { later->run(); }).join();
    auto other = next.get();
    EXPECT_FALSE(early);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(*other);
    other->reset();
}

// The application's stop ends the controller's loop and joins its thread, which calls into the
// application's parts on its ticks (retrying the capture here), before any of them goes.
TEST(KvmInputWiring, TheApplicationsStopEndsTheController) {
    SessionType wayland("wayland");
    test::AppHarness h(with_kvm_input());
    sharing_on(h);
    ASSERT_TRUE(app::kvm::kvm_controller_post(h.app(), core::kvm::ctl::ev::Refresh{}));
    h.application().stop();
    EXPECT_FALSE(app::kvm::kvm_controller_post(h.app(), core::kvm::ctl::ev::Refresh{}))
        << "the controller's loop still runs";
}

}  // namespace
}  // namespace kvm_input_wiring_test
