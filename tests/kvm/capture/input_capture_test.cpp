// The input capture on Xvfb, driven by xdotool as a user's devices would: keys and buttons as HID
// usages and button numbers, motion, a barrier on an edge that leads to a device, the hold that pins
// and hides the pointer, the keyboard hold of a view window, the hotkeys taken from other clients in
// every lock variant, the process's own XTest injection (also what is read after the injector closed)
// and uinput devices left out, and one capture at a time.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/include/input/injector.hpp"
#include "platform/include/input/input_capture.hpp"
#include "platform/include/input/key_capture.hpp"
#include "tests/support/core_task.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "platform/linux/input/uinput_own_names.hpp"
#include "platform/linux/input/xi2_sources.hpp"
#include "tests/support/x11_hold_window.hpp"
#include "tests/support/x11_named_keyboard.hpp"
#include "tests/support/x11_smaller_screen.hpp"

namespace velorn::platform::input {
namespace input_capture_test {

using test::core_task::eventually;

struct Key {
    std::uint16_t usage = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
};

class RecordingSink final : public InputCaptureSink {
public:
    bool on_key(std::uint16_t usage, bool down) override {
        std::lock_guard lock(m_mutex);
        m_keys.push_back({usage, down});
        return false;
    }
    bool on_pointer(const PointerEvent& event) override {
        std::lock_guard lock(m_mutex);
        m_pointer.push_back(event);
        return false;
    }
    void on_error(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_errors.push_back(text);
    }
    std::vector<Key> keys() {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    std::vector<PointerEvent> pointer() {
        std::lock_guard lock(m_mutex);
        return m_pointer;
    }
    template <class T>
    std::vector<T> pointer_of() {
        std::vector<T> out;
        for (const auto& e : pointer())
            if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_keys.clear();
        m_pointer.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Key> m_keys;
    std::vector<PointerEvent> m_pointer;
    std::vector<std::string> m_errors;
};

bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

std::pair<int, int> pointer_at() {
    Display* d = velorn::platform::x11_open_display(nullptr);
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(d);
    return {rx, ry};
}

// Relative motion from a device of the display, as a mouse gives it.
void move_rel(int dx, int dy) {
    Display* d = velorn::platform::x11_open_display(nullptr);
    XTestFakeRelativeMotionEvent(d, dx, dy, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

class InputCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
        auto started = input_capture_start(InputCaptureMode::Full, sink);
        ASSERT_TRUE(started) << started.error();
        capture = std::move(*started);
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<InputCapture> capture;
};

TEST_F(InputCaptureTest, KeysArriveAsUsagesAndButtonsAndWheelAsTheirNumbers) {
    ASSERT_TRUE(xdotool("key a key F12"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 4; }));
    EXPECT_EQ(sink->keys(), (std::vector<Key>{{0x04, true}, {0x04, false}, {0x45, true}, {0x45, false}}));

    ASSERT_TRUE(xdotool("click 1 click 3 click 2 click 4 click 5 click 6 click 8"));
    ASSERT_TRUE(eventually([&] { return sink->pointer_of<PointerButton>().size() >= 8; }));
    EXPECT_EQ(sink->pointer_of<PointerButton>(),
              (std::vector<PointerButton>{{1, true}, {1, false}, {2, true}, {2, false}, {3, true}, {3, false},
                                          {4, true}, {4, false}}));
    ASSERT_TRUE(eventually([&] { return sink->pointer_of<PointerWheel>().size() >= 3; }));
    EXPECT_EQ(sink->pointer_of<PointerWheel>(), (std::vector<PointerWheel>{{0, 120}, {0, -120}, {-120, 0}}));
}

TEST_F(InputCaptureTest, MotionIsReportedWithPositionAndDelta) {
    // A warp is no device motion: the capture learns the position with the next motion.
    ASSERT_TRUE(xdotool("mousemove 300 300"));
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{300, 300}; }));
    move_rel(0, 0);
    move_rel(1, 1);
    ASSERT_TRUE(eventually([&] {
        const auto moves = sink->pointer_of<PointerMove>();
        return !moves.empty() && moves.back().x == 301 && moves.back().y == 301;
    }));
    sink->clear();
    move_rel(24, -11);
    ASSERT_TRUE(eventually([&] { return !sink->pointer_of<PointerMove>().empty(); }));
    EXPECT_EQ(sink->pointer_of<PointerMove>().back(), (PointerMove{325, 290, 24, -11}));
}

TEST_F(InputCaptureTest, ABarrierStopsThePointerAtAnEdgeAndReportsThePush) {
    ASSERT_TRUE(capture->set_edges({{1000, 0, 1000, 1080}}));
    ASSERT_TRUE(xdotool("mousemove 990 500"));
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{990, 500}; }));
    sink->clear();
    ASSERT_TRUE(xdotool("mousemove_relative -- 50 0"));
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : sink->pointer_of<PointerMove>())
            if (m.dx > 0 && m.x >= 990 && m.x < 1000) return true;
        return false;
    }));
    EXPECT_LT(pointer_at().first, 1000);
    // Without the barrier the pointer crosses.
    ASSERT_TRUE(capture->set_edges({}));
    ASSERT_TRUE(xdotool("mousemove_relative -- 50 0"));
    ASSERT_TRUE(eventually([&] { return pointer_at().first > 1000; }));
}

// The screen resized while the capture runs (its monitor switched off, a smaller one on): the bounds
// are the screen as it stands, and motion against the right edge stops on the last column they give;
// put back, they are the whole screen again.
TEST_F(InputCaptureTest, TheBoundsFollowTheScreenResizedWhileItRuns) {
    Display* d = velorn::platform::x11_open_display(nullptr);
    const Rect full{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    EXPECT_EQ(capture->screen_bounds(), full);
    {
        test::SmallerScreen smaller(d, full.w / 2, full.h / 2);
        ASSERT_TRUE(smaller.done()) << "the display's screen cannot be resized";
        const Rect half{0, 0, full.w / 2, full.h / 2};
        EXPECT_EQ(capture->screen_bounds(), half);
        // A warp is no device motion: the capture learns the position with the next motion.
        ASSERT_TRUE(xdotool("mousemove 10 10"));
        ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{10, 10}; }));
        move_rel(1, 0);
        ASSERT_TRUE(eventually([&] {
            const auto moves = sink->pointer_of<PointerMove>();
            return !moves.empty() && moves.back().x == 11;
        }));
        sink->clear();
        move_rel(full.w, 0);
        ASSERT_TRUE(eventually([&] {
            const auto moves = sink->pointer_of<PointerMove>();
            return !moves.empty() && moves.back().x == half.w - 1;
        }));
        EXPECT_EQ(pointer_at(), (std::pair{half.w - 1, 10}));
    }
    EXPECT_EQ(capture->screen_bounds(), full);
    velorn::platform::x11_close_display(d);
}

TEST_F(InputCaptureTest, HoldingPinsThePointerAndReportsRawMotionReleasingMovesItBack) {
    ASSERT_TRUE(xdotool("mousemove 800 600"));
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{800, 600}; }));
    ASSERT_TRUE(capture->hold_pointer(true, std::nullopt));
    EXPECT_TRUE(capture->held());
    sink->clear();
    move_rel(30, -20);
    ASSERT_TRUE(eventually([&] { return !sink->pointer_of<PointerMove>().empty(); }));
    EXPECT_EQ(sink->pointer_of<PointerMove>().front(), (PointerMove{800, 600, 30, -20}));
    EXPECT_EQ(pointer_at(), (std::pair{800, 600}));
    // Another client cannot take the pointer while it is held.
    Display* other = velorn::platform::x11_open_display(nullptr);
    EXPECT_EQ(XGrabPointer(other, DefaultRootWindow(other), False, 0, GrabModeAsync, GrabModeAsync, 0L, 0L, CurrentTime),
              AlreadyGrabbed);
    XCloseDisplay(other);

    ASSERT_TRUE(capture->hold_pointer(false, HoldPoint{100, 120}));
    EXPECT_FALSE(capture->held());
    EXPECT_EQ(pointer_at(), (std::pair{100, 120}));
}

// Held on the pixel next to an edge's barrier (where a crossing leaves the pointer), every movement is
// reported once, towards the barrier as well as away from it and along it: the push against the
// barrier is no second motion. A key typed after them fences the record.
TEST_F(InputCaptureTest, HeldAtABarrierEachMovementIsReportedOnce) {
    ASSERT_TRUE(capture->set_edges({{1000, 0, 1000, 1080}}));
    ASSERT_TRUE(xdotool("mousemove 990 500"));
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{990, 500}; }));
    move_rel(50, 0);
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{999, 500}; }));
    ASSERT_TRUE(capture->hold_pointer(true, std::nullopt));
    sink->clear();
    const std::vector<std::pair<int, int>> moves{{100, 0}, {-100, 0}, {0, 100}, {0, -100}, {37, 21}, {60, 0}};
    for (const auto& [dx, dy] : moves) move_rel(dx, dy);
    ASSERT_TRUE(xdotool("key a"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2; }));
    std::vector<PointerMove> expected;
    for (const auto& [dx, dy] : moves) expected.push_back(PointerMove{999, 500, dx, dy});
    EXPECT_EQ(sink->pointer_of<PointerMove>(), expected);
    EXPECT_EQ(pointer_at(), (std::pair{999, 500}));
    ASSERT_TRUE(capture->hold_pointer(false, std::nullopt));
    // Free again, a push straight into the barrier is reported by the barrier alone, once.
    sink->clear();
    move_rel(40, 0);
    ASSERT_TRUE(xdotool("key b"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2; }));
    EXPECT_EQ(sink->pointer_of<PointerMove>(), (std::vector<PointerMove>{{999, 500, 40, 0}}));
    ASSERT_TRUE(capture->set_edges({}));
}

TEST_F(InputCaptureTest, AKeyboardHoldTakesTheKeysAndLeavesThePointerFree) {
    const auto other_grab = [] {
        Display* other = velorn::platform::x11_open_display(nullptr);
        const int r = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (r == GrabSuccess) XUngrabKeyboard(other, CurrentTime);
        XSync(other, False);
        XCloseDisplay(other);
        return r;
    };
    ASSERT_TRUE(xdotool("mousemove 400 300"));
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{400, 300}; }));
    ASSERT_TRUE(capture->hold_keyboard(true));
    EXPECT_FALSE(capture->held());
    EXPECT_EQ(other_grab(), AlreadyGrabbed);
    sink->clear();
    ASSERT_TRUE(xdotool("key a"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2; }));
    EXPECT_EQ(sink->keys().front(), (Key{4, true}));
    // The capture reads the position when it handles a motion: the second move waits until the first
    // was seen, or both come as one.
    move_rel(1, 1);
    ASSERT_TRUE(eventually([&] {
        const auto moves = sink->pointer_of<PointerMove>();
        return !moves.empty() && moves.back().x == 401 && moves.back().y == 301;
    }));
    move_rel(10, 5);
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{411, 306}; }));
    ASSERT_TRUE(eventually([&] {
        const auto moves = sink->pointer_of<PointerMove>();
        return !moves.empty() && moves.back() == PointerMove{411, 306, 10, 5};
    }));
    ASSERT_TRUE(capture->hold_keyboard(false));
    EXPECT_EQ(other_grab(), GrabSuccess);

    // A keyboard another client holds is refused, and nothing is left taken.
    Display* other = velorn::platform::x11_open_display(nullptr);
    ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(other, False);
    const auto refused = capture->hold_keyboard(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "grab: keyboard");
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
    EXPECT_EQ(other_grab(), GrabSuccess);
}

// The emergency chord gives the pointer back from the sink, on the capture's own thread.
class ReleasingSink final : public InputCaptureSink {
public:
    bool on_key(std::uint16_t usage, bool down) override {
        if (usage == 0x1B && down && capture) released = capture->hold_pointer(false, HoldPoint{200, 210}).has_value();
        keys.fetch_add(1);
        return false;
    }
    bool on_pointer(const PointerEvent&) override { return false; }
    void on_error(const std::string&) override {}

    InputCapture* capture = nullptr;
    std::atomic<bool> released{false};
    std::atomic<int> keys{0};
};

TEST(InputCaptureCallback, ASinkMayLetGoOfTheHoldFromItsOwnCall) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    auto sink = std::make_shared<ReleasingSink>();
    auto started = input_capture_start(InputCaptureMode::Full, sink);
    ASSERT_TRUE(started) << started.error();
    sink->capture = started->get();
    ASSERT_TRUE((*started)->hold_pointer(true, std::nullopt));
    ASSERT_TRUE(xdotool("key x"));
    ASSERT_TRUE(eventually([&] { return sink->released.load(); }));
    EXPECT_FALSE((*started)->held());
    EXPECT_EQ(pointer_at(), (std::pair{200, 210}));
    // The thread goes on serving events and calls.
    const int before = sink->keys.load();
    ASSERT_TRUE(xdotool("key y"));
    ASSERT_TRUE(eventually([&] { return sink->keys.load() >= before + 2; }));
    EXPECT_TRUE((*started)->set_edges({}));
    (*started)->stop();
}

TEST_F(InputCaptureTest, AHoldWindowTakenAwayEndsTheHoldAndSaysSo) {
    ASSERT_TRUE(xdotool("mousemove 700 400"));
    ASSERT_TRUE(eventually([&] { return pointer_at() == std::pair{700, 400}; }));
    ASSERT_TRUE(capture->hold_pointer(true, std::nullopt));
    // Any client may unmap another's window: the one under the pointer is the hold's.
    Display* other = velorn::platform::x11_open_display(nullptr);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(other, DefaultRootWindow(other), &root, &child, &rx, &ry, &wx, &wy, &mask);
    ASSERT_NE(child, 0U);
    XUnmapWindow(other, child);
    XSync(other, False);
    XCloseDisplay(other);
    ASSERT_TRUE(eventually([&] { return sink->errors() == std::vector<std::string>{k_capture_grab_lost}; }));
    EXPECT_FALSE(capture->held());
    // The capture goes on: keys still arrive and the hold can be taken again.
    sink->clear();
    ASSERT_TRUE(xdotool("key a"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2; }));
    EXPECT_TRUE(capture->hold_pointer(true, std::nullopt));
    EXPECT_TRUE(capture->hold_pointer(false, std::nullopt));
}

int g_grab_error = 0;
int record_grab_error(Display*, XErrorEvent* e) {
    g_grab_error = e->error_code;
    return 0;
}

TEST_F(InputCaptureTest, AKeyboardHoldWindowTakenAwayEndsTheHoldAndSaysSo) {
    ASSERT_TRUE(capture->hold_keyboard(true));
    ASSERT_EQ(velorn::test::x11_unmap_keyboard_hold_window(), 1);
    ASSERT_TRUE(eventually([&] { return sink->errors() == std::vector<std::string>{k_capture_grab_lost}; }));
    // The keyboard is free for others, and the hold can be taken again.
    Display* other = velorn::platform::x11_open_display(nullptr);
    const int r = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
    EXPECT_EQ(r, GrabSuccess);
    EXPECT_TRUE(capture->hold_keyboard(true));
    EXPECT_TRUE(capture->hold_keyboard(false));
}

TEST_F(InputCaptureTest, HotkeysAreTakenInEveryLockVariant) {
    ASSERT_TRUE(capture->grab_hotkeys({{0x0E, 1 | 2 | 4}}));  // Ctrl+Alt+Shift+K
    Display* other = velorn::platform::x11_open_display(nullptr);
    auto previous = XSetErrorHandler(record_grab_error);
    const int keycode = 37 + 8;  // K
    for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        g_grab_error = 0;
        XGrabKey(other, keycode, ControlMask | Mod1Mask | ShiftMask | lock, DefaultRootWindow(other), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(other, False);
        EXPECT_EQ(g_grab_error, BadAccess) << lock;
    }
    ASSERT_TRUE(capture->grab_hotkeys({}));
    g_grab_error = 0;
    XGrabKey(other, keycode, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other), True, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    EXPECT_EQ(g_grab_error, 0);
    XSetErrorHandler(previous);
    XCloseDisplay(other);
}

TEST_F(InputCaptureTest, TheProcesssOwnInjectionIsNotReported) {
    auto injector = xtest_injector_open();
    ASSERT_TRUE(injector) << injector.error();
    ASSERT_TRUE((*injector)->key(0x05, true));
    ASSERT_TRUE((*injector)->key(0x05, false));
    injector->reset();
    ASSERT_TRUE(xdotool("key c"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2; }));
    EXPECT_EQ(sink->keys(), (std::vector<Key>{{0x06, true}, {0x06, false}}));
}

TEST_F(InputCaptureTest, KeysOfThisProcesssUinputDevicesAreNotReported) {
    if (!uinput_writable()) GTEST_SKIP() << "/dev/uinput is not writable on this machine";
    // Its devices are this process's while it lives; Xvfb never adds them itself, so a device of the
    // display under the keyboard's name types instead.
    auto injector = uinput_injector_open(Rect{0, 0, 1920, 1080});
    ASSERT_TRUE(injector) << injector.error();
    test::X11NamedKeyboard own("Velorn KVM input");
    ASSERT_TRUE(own.ok());
    own.press({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F12});
    ASSERT_TRUE(xdotool("key c"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2; }));
    EXPECT_EQ(sink->keys(), (std::vector<Key>{{0x06, true}, {0x06, false}}));
}

// The first `count` raw keys the display sends (keycode, whether `sources` counts it a peer's), each
// read as a capture reads it; fewer when they do not come within 20 s.
std::vector<std::pair<int, bool>> raw_keys_seen(Display* d, int opcode, XiSources& sources, std::size_t count) {
    std::vector<std::pair<int, bool>> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (XPending(d) == 0) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (sources.note_event(ev)) continue;
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(d, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            seen.emplace_back(raw->detail, sources.own_injection(raw->sourceid));
        }
        XFreeEventData(d, &ev.xcookie);
    }
    return seen;
}

// A connection of the test's own reads the raw keys only after the injector closed: what it typed is
// still the process's own, a master's XTEST keyboard of the test is the user's, and the desktop's
// XTEST keyboard typed on after the close is the user's again.
TEST(XiSourcesTest, WhatTheInjectorTypedStaysItsOwnAfterItClosed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    Display* d = velorn::platform::x11_open_display(nullptr);
    ASSERT_NE(d, nullptr);
    int opcode = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &event, &error));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask hmask{XIAllDevices, sizeof(hierarchy), hierarchy};
    XISelectEvents(d, DefaultRootWindow(d), &hmask, 1);
    XSync(d, False);
    {
        test::X11NamedKeyboard desk("Desk keyboard");
        ASSERT_TRUE(desk.ok());
        XiSources sources(d, nullptr, 0);  // the test's own selection reads
        auto injector = xtest_injector_open();
        ASSERT_TRUE(injector) << injector.error();
        ASSERT_TRUE((*injector)->key(0x04, true));  // a
        ASSERT_TRUE((*injector)->key(0x04, false));
        injector->reset();
        desk.press({XK_b});
        ASSERT_TRUE(xdotool("key c"));

        const int a = XKeysymToKeycode(d, XK_a), b = XKeysymToKeycode(d, XK_b), c = XKeysymToKeycode(d, XK_c);
        const auto seen = raw_keys_seen(d, opcode, sources, 6);
        EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{a, true}, {a, true}, {b, false}, {b, false}, {c, false}, {c, false}}));
    }
    XCloseDisplay(d);
}

// A uinput device's injector lets its name go right after the device is destroyed, while keys the
// device typed may still wait to be read: they stay a peer's until the display says the device is
// gone, and a keyboard of the user's added after it (maybe under the same id) is the user's.
TEST(XiSourcesTest, AUinputDevicesKeysStayItsOwnUntilItIsRemoved) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    Display* d = velorn::platform::x11_open_display(nullptr);
    ASSERT_NE(d, nullptr);
    int opcode = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &event, &error));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask hmask{XIAllDevices, sizeof(hierarchy), hierarchy};
    XISelectEvents(d, DefaultRootWindow(d), &hmask, 1);
    XSync(d, False);
    {
        // Xvfb adds no uinput device: one of the display under the injector's name stands in for it.
        const std::string name = "Velorn KVM input";
        uinput_own_name_hold(name);
        std::optional<test::X11NamedKeyboard> own(std::in_place, name);
        ASSERT_TRUE(own->ok());
        XiSources sources(d, nullptr, 0);  // the test's own selection reads
        own->press({XK_a});
        uinput_own_name_release(name);
        own.reset();
        test::X11NamedKeyboard desk("Desk keyboard");
        ASSERT_TRUE(desk.ok());
        desk.press({XK_b});

        const int a = XKeysymToKeycode(d, XK_a), b = XKeysymToKeycode(d, XK_b);
        const auto seen = raw_keys_seen(d, opcode, sources, 4);
        EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{a, true}, {a, true}, {b, false}, {b, false}}));
    }
    XCloseDisplay(d);
}

// The keys a passive key capture (the chord watcher's) reports.
class WatchSink final : public CaptureSink {
public:
    bool key(std::uint16_t usage, bool down) override {
        std::lock_guard lock(m_mutex);
        m_keys.push_back({usage, down});
        return false;
    }
    bool pointer_event() override { return false; }
    void error(const std::string&) override {}
    void pointer_position(int, int) override {}
    bool remote_active() override { return false; }
    std::vector<Key> keys() {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }

private:
    std::mutex m_mutex;
    std::vector<Key> m_keys;
};

// While this process's XTest injector is open, what it types, clicks and moves wakes neither the KVM
// capture nor the chord watcher's capture (no raw event of it is read), while a keyboard of another
// master still reaches both, and the desktop's XTEST keyboard does again once the injector closed.
TEST(XiSourcesTest, InjectedInputReachesNoCaptureWhileTheUsersKeysDo) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    test::X11NamedKeyboard desk("Desk keyboard");  // in the device lists the captures start with
    ASSERT_TRUE(desk.ok());
    auto sink = std::make_shared<RecordingSink>();
    auto capture = input_capture_start(InputCaptureMode::Full, sink);
    ASSERT_TRUE(capture) << capture.error();
    auto watch_sink = std::make_shared<WatchSink>();
    auto watch = capture_start(CaptureMode::Passive, watch_sink);
    ASSERT_TRUE(watch) << watch.error();
    const std::uint64_t own_read = xi_own_events_read();

    auto injector = xtest_injector_open();
    ASSERT_TRUE(injector) << injector.error();
    for (const bool down : {true, false}) {
        ASSERT_TRUE((*injector)->key(0x04, down));  // a
        ASSERT_TRUE((*injector)->button(1, down));
    }
    ASSERT_TRUE((*injector)->move_rel(5, 3));
    desk.press({XK_b});
    const std::vector<Key> b{{0x05, true}, {0x05, false}};
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 2 && watch_sink->keys().size() >= 2; }));
    EXPECT_EQ(sink->keys(), b);
    EXPECT_EQ(watch_sink->keys(), b);
    // Its close has the display handle every event it sent before the captures read on.
    injector->reset();
    ASSERT_TRUE(xdotool("key c"));
    ASSERT_TRUE(eventually([&] { return sink->keys().size() >= 4 && watch_sink->keys().size() >= 4; }));
    const std::vector<Key> both{{0x05, true}, {0x05, false}, {0x06, true}, {0x06, false}};
    EXPECT_EQ(sink->keys(), both);
    EXPECT_EQ(watch_sink->keys(), both);
    EXPECT_EQ(xi_own_events_read(), own_read);
    EXPECT_TRUE(sink->pointer_of<PointerButton>().empty());
    (*watch)->stop();
    (*capture)->stop();
}

TEST_F(InputCaptureTest, OneCaptureAtATime) {
    auto second = input_capture_start(InputCaptureMode::KeyWatch, std::make_shared<RecordingSink>());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "capture_busy");
    capture->stop();
    capture->stop();
    auto third = input_capture_start(InputCaptureMode::KeyWatch, std::make_shared<RecordingSink>());
    EXPECT_TRUE(third) << third.error();
}

}  // namespace input_capture_test
}  // namespace velorn::platform::input
