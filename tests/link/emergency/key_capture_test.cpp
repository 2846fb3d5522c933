// The passive keyboard capture on the test's X display: keys typed with xdotool reach the sink as
// USB usages, the chord triggers once per press, a second capture is refused while one runs, and keys
// of this process's own injectors (uinput devices, XTest) are not seen.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/src/link/emergency/chord_sink.hpp"
#include "platform/include/input/injector.hpp"
#include "platform/include/input/key_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/x11_named_keyboard.hpp"

namespace key_capture_test {
namespace {

using namespace std::chrono_literals;
namespace input = velorn::platform::input;

// Records keys and chord triggers; the test waits on them.
class Recorder {
  public:
    void key(std::uint16_t usage, bool down) {
        std::lock_guard lock(m_mutex);
        m_keys.emplace_back(usage, down);
        m_changed.notify_all();
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        ++m_stops;
        m_changed.notify_all();
    }
    // Waits until `done` holds, at most 20 s.
    template <class F>
    bool wait(F done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return done(m_keys, m_stops); });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::uint16_t, bool>> m_keys;
    int m_stops = 0;
};

// The chord sink with every key also recorded.
class RecordingSink final : public input::CaptureSink {
  public:
    explicit RecordingSink(Recorder& r)
        : m_recorder(r), m_chord(m_clock, [&r] { r.stop(); }, [](const std::string&) {}) {}
    bool key(std::uint16_t usage, bool down) override {
        m_recorder.key(usage, down);
        return m_chord.key(usage, down);
    }
    bool pointer_event() override { return false; }
    void error(const std::string&) override {}
    void pointer_position(int, int) override {}
    bool remote_active() override { return true; }

  private:
    Recorder& m_recorder;
    velorn::SystemClock m_clock;
    velorn::app::link::emergency::EmergencyKeySink m_chord;
};

bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = velorn::test::ChildProcess::spawn(argv);
    if (!child) return false;
    auto status = (*child)->wait_exit(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(KeyCapture, TheChordTypedOnTheDisplayTriggersOncePerPress) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "needs xdotool";
    Recorder recorder;
    auto capture = input::capture_start(input::CaptureMode::Passive, std::make_shared<RecordingSink>(recorder));
    ASSERT_TRUE(capture) << capture.error();

    auto second = input::capture_start(input::CaptureMode::Passive, std::make_shared<RecordingSink>(recorder));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "capture_busy");

    // A plain key arrives as its usage, down then up.
    ASSERT_TRUE(xdotool({"key", "a"}));
    EXPECT_TRUE(recorder.wait([](const auto& keys, int) {
        const auto down = std::find(keys.begin(), keys.end(), std::make_pair<std::uint16_t, bool>(0x04, true));
        return down != keys.end() &&
               std::find(down, keys.end(), std::make_pair<std::uint16_t, bool>(0x04, false)) != keys.end();
    }));

    // The chord pressed once, then held down with F12 repeated at once: one stop.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+shift+F12"}));
    EXPECT_TRUE(recorder.wait([](const auto&, int stops) { return stops == 1; }));
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+shift"}));
    ASSERT_TRUE(xdotool({"key", "--delay", "0", "--repeat", "3", "F12"}));
    ASSERT_TRUE(xdotool({"keyup", "ctrl+alt+shift"}));
    // Wait until the last key up arrived, then count.
    EXPECT_TRUE(recorder.wait([](const auto& keys, int) {
        int shift_ups = 0;
        for (const auto& [u, down] : keys) shift_ups += (u == input::usage::LeftShift && !down);
        return shift_ups >= 2;
    }));
    int stops = 0;
    recorder.wait([&](const auto&, int s) {
        stops = s;
        return true;
    });
    EXPECT_LE(stops, 2) << "a held chord triggers at most once in 500 ms";

    (*capture)->stop();
    auto again = input::capture_start(input::CaptureMode::Passive, std::make_shared<RecordingSink>(recorder));
    EXPECT_TRUE(again) << "the slot is free after a stop";
}

TEST(KeyCapture, KeysOfThisProcesssUinputDevicesAreNotSeen) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "needs xdotool";
    if (!input::uinput_writable()) GTEST_SKIP() << "/dev/uinput is not writable on this machine";
    // Its devices are this process's while it lives; the display here never adds them itself.
    auto injector = input::uinput_injector_open(input::Rect{0, 0, 1920, 1080});
    ASSERT_TRUE(injector) << injector.error();
    Recorder recorder;
    auto capture = input::capture_start(input::CaptureMode::Passive, std::make_shared<RecordingSink>(recorder));
    ASSERT_TRUE(capture) << capture.error();
    // A device of the display under its keyboard's name types the chord.
    velorn::test::X11NamedKeyboard own("Velorn KVM input");
    ASSERT_TRUE(own.ok());
    own.press({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F12});
    // A key typed on the desktop's own XTEST device after it: once it is seen, the chord was let by.
    ASSERT_TRUE(xdotool({"key", "b"}));
    ASSERT_TRUE(recorder.wait([](const auto& keys, int) {
        return std::find(keys.begin(), keys.end(), std::make_pair<std::uint16_t, bool>(0x05, false)) != keys.end();
    }));
    recorder.wait([](const auto& keys, int stops) {
        EXPECT_EQ(stops, 0);
        EXPECT_EQ(keys, (std::vector<std::pair<std::uint16_t, bool>>{{0x05, true}, {0x05, false}}));
        return true;
    });
}

// The peer's keys come through this process's XTest injector; the user's from a keyboard of their own
// (another master's XTEST device here).
TEST(KeyCapture, KeysAPeerInjectsThroughXTestNeitherMakeNorBreakTheChord) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    namespace usage = input::usage;
    Recorder recorder;
    auto capture = input::capture_start(input::CaptureMode::Passive, std::make_shared<RecordingSink>(recorder));
    ASSERT_TRUE(capture) << capture.error();
    velorn::test::X11NamedKeyboard desk("Desk keyboard");
    ASSERT_TRUE(desk.ok());
    auto injector = input::xtest_injector_open();
    ASSERT_TRUE(injector) << injector.error();
    const auto inject = [&](std::initializer_list<std::pair<std::uint16_t, bool>> keys) {
        for (const auto& [u, down] : keys) ASSERT_TRUE((*injector)->key(u, down));
        (void)(*injector)->cursor_pos();  // a round trip: the display has handled the keys
    };
    const auto seen_up = [&](std::uint16_t u, int count) {
        return recorder.wait([&](const auto& keys, int) {
            return std::count(keys.begin(), keys.end(), std::make_pair(u, false)) >= count;
        });
    };

    // The peer types the whole chord; a key of the user's after it shows it was let by.
    inject({{usage::LeftCtrl, true}, {usage::LeftAlt, true}, {usage::LeftShift, true}, {usage::F12, true},
            {usage::F12, false}, {usage::LeftShift, false}, {usage::LeftAlt, false}, {usage::LeftCtrl, false}});
    desk.press({XK_a});
    ASSERT_TRUE(seen_up(0x04, 1));
    recorder.wait([](const auto&, int stops) {
        EXPECT_EQ(stops, 0) << "the peer's chord stopped nothing";
        return true;
    });

    // The user holds the modifiers while the peer presses and lets go of the same ones: F12 still
    // makes the chord.
    desk.key(XK_Control_L, true);
    desk.key(XK_Alt_L, true);
    desk.key(XK_Shift_L, true);
    inject({{usage::LeftCtrl, true}, {usage::LeftCtrl, false}, {usage::LeftShift, true}, {usage::LeftShift, false}});
    desk.press({XK_F12});
    desk.key(XK_Shift_L, false);
    desk.key(XK_Alt_L, false);
    desk.key(XK_Control_L, false);
    ASSERT_TRUE(seen_up(usage::LeftCtrl, 1));
    recorder.wait([](const auto& keys, int stops) {
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(keys, (std::vector<std::pair<std::uint16_t, bool>>{
                            {0x04, true}, {0x04, false}, {usage::LeftCtrl, true}, {usage::LeftAlt, true},
                            {usage::LeftShift, true}, {usage::F12, true}, {usage::F12, false}, {usage::LeftShift, false},
                            {usage::LeftAlt, false}, {usage::LeftCtrl, false}}));
        return true;
    });
}

TEST(KeyCapture, AWaylandSessionIsRefusedWithItsReason) {
    const char* old = std::getenv("XDG_SESSION_TYPE");
    const std::string saved = old ? old : "";
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    Recorder recorder;
    auto capture = input::capture_start(input::CaptureMode::Passive, std::make_shared<RecordingSink>(recorder));
    if (old) ::setenv("XDG_SESSION_TYPE", saved.c_str(), 1); else ::unsetenv("XDG_SESSION_TYPE");
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), "wayland_unsupported");
}

}  // namespace
}  // namespace key_capture_test
