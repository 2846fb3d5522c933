// The XTest injector on Xvfb: what it injects is observed as XInput2 raw events from a second
// connection (the detail of a raw key event is the keycode, of a raw button event the X button), and
// the key table's Linux column is checked against the X server's own keymap.

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <functional>
#include <future>
#include <thread>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/src/kvm/inject/inject_thread.hpp"
#include "platform/fake/recording_injector.hpp"
#include "platform/include/input/injector.hpp"
#include "platform/include/input/key_code_table.hpp"
#include "platform/include/input/pointer_hold.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/x11_smaller_screen.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include "platform/linux/x11_display_open.hpp"

namespace velorn::platform::input {
namespace xtest_injector_test {

struct Raw {
    int type = 0;
    int detail = 0;
    bool operator==(const Raw&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Raw& r) { return out << "{" << r.type << ", " << r.detail << "}"; }

constexpr Raw key_down(int code) { return {XI_RawKeyPress, code}; }
constexpr Raw key_up(int code) { return {XI_RawKeyRelease, code}; }
constexpr Raw button_down(int b) { return {XI_RawButtonPress, b}; }
constexpr Raw button_up(int b) { return {XI_RawButtonRelease, b}; }

// Reads the display's XInput 2 events until `take` says one is what it waited for (true) or 10 s pass
// without one (false); `take` gets each event's data, freed after it returns.
template <class Take>
bool wait_xi_event(::Display* display, int opcode, Take take) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        while (XPending(display)) {
            XEvent ev;
            XNextEvent(display, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie))
                continue;
            const bool taken = take(*cookie);
            XFreeEventData(display, cookie);
            if (taken) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Watches the raw key and button events of the whole display (and motion when asked).
class RawWatch {
  public:
    ~RawWatch() {
        if (m_display) XCloseDisplay(m_display);
    }

    // Fails the test when the display or XInput 2 is missing; the selection is in force on return.
    bool open(bool motion = false) {
        m_display = velorn::platform::x11_open_display(nullptr);
        if (!m_display) return false;
        int event = 0, error = 0;
        if (!XQueryExtension(m_display, "XInputExtension", &m_opcode, &event, &error)) return false;
        int major = 2, minor = 2;
        if (XIQueryVersion(m_display, &major, &minor) != Success) return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) XISetMask(bits, type);
        if (motion) XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
        XSync(m_display, False);
        return true;
    }

    // The next raw event, or type 0 when none comes within 10 s.
    Raw next() {
        Raw out;
        wait_xi_event(m_display, m_opcode, [&](const XGenericEventCookie& cookie) {
            out = {cookie.evtype, static_cast<const XIRawEvent*>(cookie.data)->detail};
            return true;
        });
        return out;
    }

    std::vector<Raw> next(std::size_t n) {
        std::vector<Raw> out;
        while (out.size() < n) {
            const Raw r = next();
            if (r.type == 0) break;
            out.push_back(r);
        }
        return out;
    }

    ::Display* display() const { return m_display; }

  private:
    ::Display* m_display = nullptr;
    int m_opcode = 0;
};

class XTestInjection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        ASSERT_TRUE(m_watch.open()) << "XInput 2.2 is missing on " << std::getenv("DISPLAY");
        auto injector = xtest_injector_open();
        ASSERT_TRUE(injector) << injector.error();
        m_injector = std::move(*injector);
    }

    // A key that shows that nothing came before it: Scroll Lock down and up.
    void expect_only_sentinel_next() {
        ASSERT_TRUE(m_injector->key(0x47, true));
        ASSERT_TRUE(m_injector->key(0x47, false));
        EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_down(78), key_up(78)}));
    }

    RawWatch m_watch;
    std::unique_ptr<Injector> m_injector;
};

TEST(KeyCodeTable, SortedAndHoldingTheKnownRows) {
    for (std::size_t i = 1; i < k_key_code_table.size(); ++i)
        EXPECT_LT(k_key_code_table[i - 1].usage, k_key_code_table[i].usage) << i;
    const KeyCodeRow known[] = {{0x04, 0x1E, 0x1E, 0x00},   {0x29, 0x01, 0x01, 0x35},   {0x46, 0x63, 0xE037, 0xFFFF},
                                {0x48, 0x77, 0x45, 0xFFFF}, {0x53, 0x45, 0xE045, 0x47}, {0x64, 0x56, 0x56, 0x0A},
                                {0x90, 0x7A, 0xF2, 0x68},   {0xE3, 0x7D, 0xE05B, 0x37}, {0xE6, 0x64, 0xE038, 0x3D},
                                {0xE4, 97, 0xE01D, 0x3E}};
    for (const KeyCodeRow& row : known) {
        const KeyCodeRow* got = key_code_row(row.usage);
        ASSERT_NE(got, nullptr) << row.usage;
        EXPECT_EQ(got->linux_code, row.linux_code) << row.usage;
        EXPECT_EQ(got->windows, row.windows) << row.usage;
        EXPECT_EQ(got->mac, row.mac) << row.usage;
    }
    EXPECT_EQ(key_code_row(0x32), key_code_row(0x31));
    for (const std::uint16_t none : {0x00, 0x01, 0x03, 0x74, 0x86, 0xE8, 0xFFFF}) EXPECT_EQ(key_code_row(none), nullptr) << none;
}

TEST_F(XTestInjection, KeycodesAgreeWithTheServersKeymap) {
    const struct {
        std::uint16_t usage;
        KeySym sym;
    } keys[] = {
        {0x04, XK_a},      {0x1D, XK_z},         {0x1E, XK_1},          {0x27, XK_0},         {0x28, XK_Return},
        {0x29, XK_Escape}, {0x2A, XK_BackSpace}, {0x2B, XK_Tab},        {0x2C, XK_space},     {0x31, XK_backslash},
        {0x35, XK_grave},  {0x39, XK_Caps_Lock}, {0x3A, XK_F1},         {0x45, XK_F12},       {0x4A, XK_Home},
        {0x4C, XK_Delete}, {0x4F, XK_Right},     {0x52, XK_Up},         {0x53, XK_Num_Lock},  {0x54, XK_KP_Divide},
        {0x58, XK_KP_Enter}, {0x63, XK_KP_Delete}, {0xE0, XK_Control_L}, {0xE1, XK_Shift_L},
        {0xE2, XK_Alt_L},  {0xE3, XK_Super_L},   {0xE4, XK_Control_R},  {0xE5, XK_Shift_R},   {0xE7, XK_Super_R},
    };
    EXPECT_EQ(x_keycode_of(0x04), 38);
    for (const auto& k : keys) EXPECT_EQ(XKeysymToKeycode(m_watch.display(), k.sym), x_keycode_of(k.usage)) << k.usage;
}

TEST_F(XTestInjection, KeysAndButtonsArriveAsTheirXCodes) {
    const struct {
        std::uint16_t usage;
        int keycode;
    } keys[] = {{0x04, 38}, {0x29, 9}, {0x32, 51}, {0x48, 127}, {0x68, 191}, {0xE4, 105}, {0xE6, 108}};
    for (const auto& k : keys) {
        ASSERT_TRUE(m_injector->key(k.usage, true));
        ASSERT_TRUE(m_injector->key(k.usage, false));
        EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_down(k.keycode), key_up(k.keycode)})) << k.usage;
    }
    const int x_buttons[] = {0, 1, 3, 2, 8, 9};
    for (std::uint8_t b = 1; b <= 5; ++b) {
        ASSERT_TRUE(m_injector->button(b, true));
        ASSERT_TRUE(m_injector->button(b, false));
        EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{button_down(x_buttons[b]), button_up(x_buttons[b])})) << int(b);
    }
    for (const std::uint16_t usage : {0x00, 0x01, 0xE8, 0x1234}) {
        auto r = m_injector->key(usage, true);
        ASSERT_FALSE(r) << usage;
        EXPECT_EQ(r.error(), "unmapped");
    }
    for (const std::uint8_t b : {0, 6, 255}) {
        auto r = m_injector->button(b, true);
        ASSERT_FALSE(r) << int(b);
        EXPECT_EQ(r.error(), "unmapped");
    }
    expect_only_sentinel_next();
}

TEST_F(XTestInjection, WheelClicksPerNotchKeepingTheRemainder) {
    const struct {
        const char* name;
        std::int32_t h, v;
        std::vector<int> buttons;  // X buttons clicked, in order
    } steps[] = {
        {"nothing", 0, 0, {}},
        {"one notch up", 0, 120, {4}},
        {"two notches down", 0, -240, {5, 5}},
        {"half a notch", 0, 60, {}},
        {"the other half", 0, 60, {4}},
        {"right, then left past a notch", 120, 0, {7}},
        {"left 90 keeps 90", -90, 0, {}},
        {"left 30 more", -30, 0, {6}},
        {"vertical before horizontal", 120, -120, {5, 7}},
        {"a third of a notch, back again", 0, 40, {}},
        {"minus a third", 0, -40, {}},
        {"then a full notch down", 0, -120, {5}},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(m_injector->wheel(s.h, s.v)) << s.name;
        std::vector<Raw> expected;
        for (int b : s.buttons) {
            expected.push_back(button_down(b));
            expected.push_back(button_up(b));
        }
        EXPECT_EQ(m_watch.next(expected.size()), expected) << s.name;
    }
    expect_only_sentinel_next();
}

TEST_F(XTestInjection, AbsoluteMotionInRootCoordinatesClampedToTheDesktop) {
    const Rect d = m_injector->desktop_rect();
    const int screen = DefaultScreen(m_watch.display());
    EXPECT_EQ(d, (Rect{0, 0, DisplayWidth(m_watch.display(), screen), DisplayHeight(m_watch.display(), screen)}));

    const struct {
        std::int32_t x, y, want_x, want_y;
    } moves[] = {
        {100, 200, 100, 200},
        {0, 0, 0, 0},
        {d.w - 1, d.h - 1, d.w - 1, d.h - 1},
        {d.w + 500, -7, d.w - 1, 0},
        {INT32_MIN, INT32_MAX, 0, d.h - 1},
    };
    for (const auto& m : moves) {
        ASSERT_TRUE(m_injector->move_abs(m.x, m.y));
        // The query travels after the motion on the same connection: the server has moved the pointer.
        const auto at = m_injector->cursor_pos();
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, (std::pair{m.want_x, m.want_y})) << m.x << ", " << m.y;
    }

    ASSERT_TRUE(m_injector->move_abs(100, 200));
    ASSERT_TRUE(m_injector->move_rel(0, 0));
    EXPECT_EQ(m_injector->cursor_pos(), (std::pair{100, 200}));
    ASSERT_TRUE(m_injector->move_rel(3, 0));
    const auto moved = m_injector->cursor_pos();
    ASSERT_TRUE(moved);
    EXPECT_GT(moved->first, 100);
    EXPECT_EQ(moved->second, 200);
}

TEST_F(XTestInjection, ReleaseAllAndTheEndLeaveNothingHeld) {
    ASSERT_TRUE(m_injector->key(0xE0, true));  // left Ctrl
    ASSERT_TRUE(m_injector->key(0x04, true));
    ASSERT_TRUE(m_injector->button(1, true));
    ASSERT_TRUE(m_injector->button(2, true));
    EXPECT_EQ(m_watch.next(4), (std::vector<Raw>{key_down(37), key_down(38), button_down(1), button_down(3)}));
    m_injector->release_all();
    // Keys from the last pressed to the first, then buttons from 5 down to 1.
    EXPECT_EQ(m_watch.next(4), (std::vector<Raw>{key_up(38), key_up(37), button_up(3), button_up(1)}));
    m_injector->release_all();
    expect_only_sentinel_next();

    ASSERT_TRUE(m_injector->key(0x2C, true));
    ASSERT_TRUE(m_injector->button(5, true));
    ASSERT_TRUE(m_injector->key(0x2C, false));
    EXPECT_EQ(m_watch.next(3), (std::vector<Raw>{key_down(65), button_down(9), key_up(65)}));
    m_injector.reset();  // the end of the injector releases what is still held, and only that
    EXPECT_EQ(m_watch.next(1), (std::vector<Raw>{button_up(9)}));
    char keys[32] = {};
    XQueryKeymap(m_watch.display(), keys);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "keycodes " << i * 8 << "-" << i * 8 + 7;
}

// The injection thread with the real injector: a frame is injected when it is complete, and the end
// of the thread releases what the peer left pressed and drops a frame that never completed.
TEST_F(XTestInjection, TheInjectionThreadReleasesEverythingAtItsEnd) {
    using namespace core::kvm::input;
    using core::kvm::inject::InjectFrameDone;
    using core::kvm::inject::InjectInput;
    core::kvm::inject::InjectStart start;
    start.session_id = "s1";
    start.monitors = {m_injector->desktop_rect()};
    start.injector = std::move(m_injector);
    auto thread = core::kvm::inject::InjectThread::start(std::move(start));
    ASSERT_TRUE(thread) << thread.error().text();
    for (const InputMsg& m : {InputMsg{Enter{0, 32768, 0, 0, std::nullopt}}, InputMsg{Key{7, 0x04, k_key_down}},
                              InputMsg{Button{1, true}}})
        ASSERT_TRUE((*thread)->send(InjectInput{m}));
    ASSERT_TRUE((*thread)->send(InjectFrameDone{}));
    EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_down(38), button_down(1)}));
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(m_watch.display(), DefaultRootWindow(m_watch.display()), &root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(std::pair(x, y), std::pair(2, DisplayHeight(m_watch.display(), DefaultScreen(m_watch.display())) / 2));

    ASSERT_TRUE((*thread)->send(InjectInput{Key{7, 0x05, k_key_down}}));  // its frame never completes
    thread->reset();
    EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_up(38), button_up(1)}));
    m_injector = std::move(*xtest_injector_open());
    expect_only_sentinel_next();
}

// While held, the pointer stays on its pixel whatever moves it and no other client can take the
// pointer or keyboard; a release gives both back and puts the pointer where asked.
TEST_F(XTestInjection, PointerHoldKeepsThePointerAndTakesInputFromOthers) {
    auto hold = x11_pointer_hold_open();
    ASSERT_TRUE(hold) << hold.error();
    ::Display* other = m_watch.display();
    const ::Window root = DefaultRootWindow(other);
    const auto other_grab = [&] {
        const int pointer = XGrabPointer(other, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0L, 0L, CurrentTime);
        const int keyboard = XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XUngrabPointer(other, CurrentTime);
        XUngrabKeyboard(other, CurrentTime);
        XSync(other, False);
        return std::pair{pointer, keyboard};
    };

    EXPECT_TRUE((*hold)->release(std::nullopt));  // nothing held: no effect
    ASSERT_TRUE(m_injector->move_abs(300, 400));
    // XTest motion goes through the server's input queue: wait until it has moved the pointer.
    ASSERT_TRUE(test::core_task::eventually([&] { return m_injector->cursor_pos() == std::pair{300, 400}; }))
        << "the pointer never reached (300, 400)";
    ASSERT_TRUE((*hold)->hold());
    EXPECT_EQ((*hold)->held_at(), (HoldPoint{300, 400}));
    ASSERT_TRUE(m_injector->move_rel(50, 50));
    ASSERT_TRUE(m_injector->move_abs(10, 10));
    EXPECT_EQ(m_injector->cursor_pos(), (std::pair{300, 400}));
    EXPECT_EQ(other_grab(), (std::pair{AlreadyGrabbed, AlreadyGrabbed}));
    ASSERT_TRUE((*hold)->hold());  // holding again keeps the first hold
    EXPECT_EQ((*hold)->held_at(), (HoldPoint{300, 400}));

    ASSERT_TRUE((*hold)->release(HoldPoint{800, 600}));
    EXPECT_EQ((*hold)->held_at(), std::nullopt);
    EXPECT_EQ(m_injector->cursor_pos(), (std::pair{800, 600}));
    EXPECT_EQ(other_grab(), (std::pair{GrabSuccess, GrabSuccess}));
    ASSERT_TRUE(m_injector->move_abs(10, 10));
    EXPECT_EQ(m_injector->cursor_pos(), (std::pair{10, 10}));

    // Dropping a held hold gives everything back too.
    ASSERT_TRUE((*hold)->hold());
    hold->reset();
    EXPECT_EQ(other_grab(), (std::pair{GrabSuccess, GrabSuccess}));
}

// An injector that passes each call on to a recording one, but for release_all, which does nothing; the
// queue cases' injectors change what a key does.
class PassingInjector : public Injector {
  public:
    explicit PassingInjector(std::shared_ptr<fake::RecordingInjector::Shared> shared) : m_inner(std::move(shared)) {}
    InjectResult key(std::uint16_t usage, bool down) override { return m_inner.key(usage, down); }
    InjectResult button(std::uint8_t b, bool down) override { return m_inner.button(b, down); }
    InjectResult move_rel(std::int32_t dx, std::int32_t dy) override { return m_inner.move_rel(dx, dy); }
    InjectResult move_abs(std::int32_t x, std::int32_t y) override { return m_inner.move_abs(x, y); }
    InjectResult wheel(std::int32_t h, std::int32_t v) override { return m_inner.wheel(h, v); }
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override { return m_inner.cursor_pos(); }
    Rect desktop_rect() override { return m_inner.desktop_rect(); }
    void release_all() override {}

  private:
    fake::RecordingInjector m_inner;
};

// What the queue cases' injection thread starts with: session "s1" on one 1920 x 1080 monitor, and
// `injector`.
core::kvm::inject::InjectStart queue_start(std::unique_ptr<Injector> injector) {
    core::kvm::inject::InjectStart start;
    start.session_id = "s1";
    start.monitors = {{0, 0, 1920, 1080}};
    start.injector = std::move(injector);
    return start;
}

// An injector whose first key press waits until the test lets it go, so the thread's queue fills.
class GateInjector : public PassingInjector {
  public:
    GateInjector(std::shared_ptr<fake::RecordingInjector::Shared> shared, std::shared_future<void> gate,
                 std::promise<void>& blocked)
        : PassingInjector(std::move(shared)), m_gate(std::move(gate)), m_blocked(blocked) {}
    InjectResult key(std::uint16_t usage, bool down) override {
        if (down && !m_waited) {
            m_waited = true;
            m_blocked.set_value();
            m_gate.wait();
        }
        return PassingInjector::key(usage, down);
    }

  private:
    std::shared_future<void> m_gate;
    std::promise<void>& m_blocked;
    bool m_waited = false;
};

// Sends, from a thread of its own (as the session's would), the frame whose key GateInjector holds.
std::thread send_gated_frame(core::kvm::inject::InjectThread& thread) {
    using namespace core::kvm::input;
    using namespace core::kvm::inject;
    return std::thread([&thread] {
        EXPECT_TRUE(thread.send(InjectInput{Enter{0, 0, 0, 0, std::nullopt}}));
        EXPECT_TRUE(thread.send(InjectInput{Key{7, 0x04, k_key_down}}));
        EXPECT_TRUE(thread.send(InjectFrameDone{}));
    });
}

TEST(KvmInjectQueue, AQueueFloodEndsTheSessionInsteadOfGrowing) {
    using namespace core::kvm::input;
    using namespace core::kvm::inject;
    auto shared = std::make_shared<fake::RecordingInjector::Shared>();
    std::promise<void> gate, blocked;
    std::promise<std::string> ended;
    InjectStart start = queue_start(std::make_unique<GateInjector>(shared, gate.get_future().share(), blocked));
    start.hooks.end_control = [&ended](std::string reason) { ended.set_value(reason); };
    auto thread = InjectThread::start(std::move(start));
    ASSERT_TRUE(thread);
    // The first frame may be injected by its sender: it goes from a thread of its own.
    std::thread sender = send_gated_frame(**thread);
    ASSERT_EQ(blocked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    std::size_t accepted = 0;
    while ((*thread)->send(InjectInput{Rel{1, 0}})) ++accepted;
    EXPECT_EQ(accepted, k_inject_queue_limit);
    EXPECT_FALSE((*thread)->send(InjectFrameDone{}));
    gate.set_value();
    sender.join();
    auto reason = ended.get_future();
    ASSERT_EQ(reason.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reason.get(), "rate_limited");
    thread->reset();
    const auto calls = shared->take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "key 4 up");  // released; none of the flood injected
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "move_rel 1 0"), 0);
}

// Waits until the injector has recorded `call`, keeping what it recorded in `seen`.
bool recorded(fake::RecordingInjector::Shared& shared, std::vector<std::string>& seen, const std::string& call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::find(seen.begin(), seen.end(), call) == seen.end()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (auto& c : shared.take()) seen.push_back(std::move(c));
        std::this_thread::yield();
    }
    return true;
}

// The input line went (Reset) or the session ends (Stop) while frames still wait in the queue: none of
// them is injected, and the held key is let go.
TEST(KvmInjectQueue, AResetOrStopDropsTheInputQueuedBeforeIt) {
    using namespace core::kvm::input;
    using namespace core::kvm::inject;
    for (const InjectCmd& cut : {InjectCmd{InjectReset{}}, InjectCmd{InjectStop{}}}) {
        SCOPED_TRACE(cut.index());
        auto shared = std::make_shared<fake::RecordingInjector::Shared>();
        std::promise<void> gate, blocked;
        InjectStart start = queue_start(std::make_unique<GateInjector>(shared, gate.get_future().share(), blocked));
        auto thread = InjectThread::start(std::move(start));
        ASSERT_TRUE(thread);
        std::thread sender = send_gated_frame(**thread);
        ASSERT_EQ(blocked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE((*thread)->send(InjectInput{Key{8, 0x05, k_key_down}}));
        ASSERT_TRUE((*thread)->send(InjectFrameDone{}));
        ASSERT_TRUE((*thread)->send(cut));
        gate.set_value();
        sender.join();
        std::vector<std::string> seen;
        EXPECT_TRUE(recorded(*shared, seen, "key 4 up"));
        thread->reset();
        for (auto& c : shared->take()) seen.push_back(std::move(c));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "key 5 down"), 0);
    }
}

// Keys recorded with the thread that injected them.
class ThreadRecorder final : public PassingInjector {
  public:
    struct Call {
        std::string what;
        std::thread::id by;
    };
    explicit ThreadRecorder(std::shared_ptr<fake::RecordingInjector::Shared> shared) : PassingInjector(std::move(shared)) {}
    InjectResult key(std::uint16_t usage, bool down) override {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({"key " + std::to_string(usage) + (down ? " down" : " up"), std::this_thread::get_id()});
        }
        return PassingInjector::key(usage, down);
    }
    std::optional<Call> last() {
        std::lock_guard lock(m_mutex);
        if (m_calls.empty()) return std::nullopt;
        return m_calls.back();
    }

  private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// A frame that ends while the injection thread waits with nothing queued is injected by its sender
// before the send returns (no wake-up of the thread); one that ends while another sender's injection is
// under way only queues, without waiting, and is injected after it, in order.
TEST(KvmInjectQueue, AFrameEndingWhileTheQueueIsFreeIsInjectedByItsSender) {
    using namespace core::kvm::input;
    using namespace core::kvm::inject;
    {
        auto shared = std::make_shared<fake::RecordingInjector::Shared>();
        auto recorder = std::make_unique<ThreadRecorder>(shared);
        ThreadRecorder& calls = *recorder;
        InjectStart start = queue_start(std::move(recorder));
        auto thread = InjectThread::start(std::move(start));
        ASSERT_TRUE(thread);
        ASSERT_TRUE((*thread)->send(InjectInput{Enter{0, 0, 0, 0, std::nullopt}}));
        // Until the thread has started and waits, a frame may still be its own: each one is waited for.
        bool here = false;
        std::vector<std::string> seen;
        for (int i = 0; i < 64 && !here; ++i) {
            const bool down = i % 2 == 0;
            const std::string call = down ? "key 4 down" : "key 4 up";
            ASSERT_TRUE((*thread)->send(InjectInput{Key{7, 0x04, down ? k_key_down : std::uint8_t{0}}}));
            ASSERT_TRUE((*thread)->send(InjectFrameDone{}));
            const auto last = calls.last();
            here = last && last->what == call && last->by == std::this_thread::get_id();
            ASSERT_TRUE(recorded(*shared, seen, call));
            seen.clear();
        }
        EXPECT_TRUE(here) << "no frame was injected by its sender";
    }

    auto shared = std::make_shared<fake::RecordingInjector::Shared>();
    std::promise<void> gate, blocked;
    InjectStart start = queue_start(std::make_unique<GateInjector>(shared, gate.get_future().share(), blocked));
    auto thread = InjectThread::start(std::move(start));
    ASSERT_TRUE(thread);
    std::thread sender = send_gated_frame(**thread);
    ASSERT_EQ(blocked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE((*thread)->send(InjectInput{Key{7, 0x05, k_key_down}}));
    ASSERT_TRUE((*thread)->send(InjectFrameDone{}));
    gate.set_value();
    sender.join();
    std::vector<std::string> seen;
    ASSERT_TRUE(recorded(*shared, seen, "key 5 down"));
    const auto first = std::find(seen.begin(), seen.end(), "key 4 down");
    EXPECT_LT(first - seen.begin(), std::find(seen.begin(), seen.end(), "key 5 down") - seen.begin());
    thread->reset();
}

// Keys recorded with the name of the thread that injected them (kept past the injector's end); the
// first key press waits until the test lets it go.
class GatedKeyRecorder final : public GateInjector {
  public:
    struct Call {
        std::string what;
        std::string by;
    };
    struct Log {
        std::mutex mutex;
        std::vector<Call> calls;  // under mutex
        std::vector<Call> take() {
            std::lock_guard lock(mutex);
            return calls;
        }
    };
    GatedKeyRecorder(std::shared_ptr<fake::RecordingInjector::Shared> shared, std::shared_ptr<Log> log,
                     std::shared_future<void> gate, std::promise<void>& blocked)
        : GateInjector(std::move(shared), std::move(gate), blocked), m_log(std::move(log)) {}
    InjectResult key(std::uint16_t usage, bool down) override {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(m_log->mutex);
            m_log->calls.push_back({"key " + std::to_string(usage) + (down ? " down" : " up"), name});
        }
        return GateInjector::key(usage, down);
    }

  private:
    std::shared_ptr<Log> m_log;
};

// While a sender is held inside the frame it injects, the thread's own commands queue behind it. Once
// it goes on, every held key is let go by the injection thread, after the sender's frame, and nothing
// queued before a Reset or an overflow, or sent after a Stop, is injected.
TEST(KvmInjectQueue, TheEndsOfAHandOverReleaseOnTheInjectionThread) {
    using namespace core::kvm::input;
    using namespace core::kvm::inject;
    enum class End { Stop, Reset, Monitors, Overflow };
    const struct {
        const char* name;
        End end;
        // Key 5, queued behind the sender's frame (none: either way, before an overflow).
        std::optional<bool> later_key_injected;
    } cases[] = {
        {"Stop", End::Stop, false},
        {"Reset", End::Reset, false},
        {"InjectMonitors", End::Monitors, true},
        {"overflow", End::Overflow, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<fake::RecordingInjector::Shared>();
        std::promise<void> gate, blocked;
        std::promise<std::string> ended;
        std::once_flag ended_once;
        auto keys = std::make_shared<GatedKeyRecorder::Log>();
        InjectStart start = queue_start(std::make_unique<GatedKeyRecorder>(shared, keys, gate.get_future().share(), blocked));
        start.hooks.end_control = [&](std::string reason) {
            std::call_once(ended_once, [&] { ended.set_value(std::move(reason)); });
        };
        auto thread = InjectThread::start(std::move(start));
        ASSERT_TRUE(thread);
        std::thread sender = send_gated_frame(**thread);
        ASSERT_EQ(blocked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE((*thread)->send(InjectInput{Key{7, 0x05, k_key_down}}));
        ASSERT_TRUE((*thread)->send(InjectFrameDone{}));
        switch (c.end) {
            case End::Stop:
                (*thread)->stop();
                (void)(*thread)->send(InjectInput{Key{7, 0x06, k_key_down}});
                (void)(*thread)->send(InjectFrameDone{});
                break;
            case End::Reset: ASSERT_TRUE((*thread)->send(InjectReset{})); break;
            case End::Monitors: ASSERT_TRUE((*thread)->send(InjectMonitors{{{0, 0, 1280, 720}}})); break;
            case End::Overflow:
                while ((*thread)->send(InjectInput{Rel{1, 0}})) {}
                break;
        }
        gate.set_value();
        sender.join();
        if (c.end == End::Overflow) {
            auto reason = ended.get_future();
            ASSERT_EQ(reason.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(reason.get(), "rate_limited");
        }
        std::vector<std::string> seen;
        // Injected before the end's Stop, which would drop it still queued.
        if (c.later_key_injected == true) {
            ASSERT_TRUE(recorded(*shared, seen, "key 5 down"));
        }
        thread->reset();

        const auto calls = keys->take();
        const auto at = [&](const std::string& what) {
            return std::find_if(calls.begin(), calls.end(), [&](const auto& k) { return k.what == what; });
        };
        const auto frame = at("key 4 down");
        ASSERT_NE(frame, calls.end());
        if (c.later_key_injected) {
            EXPECT_EQ(at("key 5 down") != calls.end(), *c.later_key_injected);
        }
        EXPECT_EQ(at("key 6 down"), calls.end());
        for (auto k = calls.begin(); k != calls.end(); ++k) {
            if (!k->what.ends_with(" down")) continue;
            const std::string up = k->what.substr(0, k->what.size() - 5) + " up";
            const auto released = std::find_if(k, calls.end(), [&](const auto& u) { return u.what == up; });
            ASSERT_NE(released, calls.end()) << k->what << " is still held";
            EXPECT_EQ(released->by, "kvm-inject") << up;
            EXPECT_GT(released - calls.begin(), frame - calls.begin()) << up;
        }
        for (auto& r : shared->take()) seen.push_back(std::move(r));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "move_rel 1 0"), 0);
    }
}

// The input-desktop probe may wait on the bus: input is injected meanwhile, and its answer still
// takes effect once it comes (a locked desktop lets go of the held key).
TEST(KvmInjectQueue, ASlowDesktopProbeHoldsNoInjectionAndItsAnswerStillActs) {
    using namespace core::kvm::input;
    using namespace core::kvm::inject;
    auto shared = std::make_shared<fake::RecordingInjector::Shared>();
    std::promise<void> probing, answer;
    auto answered = answer.get_future().share();
    std::atomic<int> calls{0};
    InjectStart start = queue_start(std::make_unique<fake::RecordingInjector>(shared));
    start.desktop_state = [&probing, answered, &calls]() -> std::uint8_t {
        if (calls++ == 0) {
            probing.set_value();
            answered.wait();
        }
        return k_desktop_secure;
    };
    auto thread = InjectThread::start(std::move(start));
    ASSERT_TRUE(thread);
    ASSERT_EQ(probing.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE((*thread)->send(InjectInput{Enter{0, 0, 0, 0, std::nullopt}}));
    ASSERT_TRUE((*thread)->send(InjectInput{Key{7, 0x04, k_key_down}}));
    ASSERT_TRUE((*thread)->send(InjectFrameDone{}));
    std::vector<std::string> seen;
    EXPECT_TRUE(recorded(*shared, seen, "key 4 down"));
    answer.set_value();
    EXPECT_TRUE(recorded(*shared, seen, "key 4 up"));
    thread->reset();
}

// The injection state on the real injector, with what it tells the peer collected.
struct LeaveRig {
    explicit LeaveRig(Injector& injector, std::vector<Rect> monitors = {})
        : state("s1", monitors.empty() ? std::vector<Rect>{injector.desktop_rect()} : std::move(monitors), injector,
                hooks(), core::kvm::inject::InjectClock::now()) {}

    core::kvm::inject::InjectHooks hooks() {
        core::kvm::inject::InjectHooks h;
        h.to_peer = [this](std::vector<core::kvm::input::InputMsg> msgs) {
            for (auto& m : msgs) told.push_back(std::move(m));
        };
        return h;
    }

    void frame(std::vector<core::kvm::input::InputMsg> msgs) {
        for (auto& m : msgs) state.add(std::move(m));
        state.frame_done(core::kvm::inject::InjectClock::now());
    }

    std::vector<core::kvm::input::InputMsg> told;
    core::kvm::inject::InjectState state;
};

// Entered from each side, the pointer steps towards that side: the motion that reaches the edge
// pixel leaves, at that pixel, and none before it does; a long step is clamped to the edge like the
// display clamps it. Motions and keys queue behind each other without waiting for position answers.
TEST_F(XTestInjection, LeavingIsDetectedAtTheExactEdgePixel) {
    using namespace core::kvm::input;
    const Rect d = m_injector->desktop_rect();
    const std::int32_t mid_x = static_cast<std::int32_t>(std::lround((d.w - 1) * (32768 / 65535.0)));
    const std::int32_t mid_y = static_cast<std::int32_t>(std::lround((d.h - 1) * (32768 / 65535.0)));
    const struct {
        std::uint8_t side;
        std::int16_t dx, dy;  // one step towards the side
        Point edge;           // where the pointer leaves
    } cases[] = {
        {0, -1, 0, {0, mid_y}},
        {1, 1, 0, {d.w - 1, mid_y}},
        {2, 0, -1, {mid_x, 0}},
        {3, 0, 1, {mid_x, d.h - 1}},
    };
    for (const auto& c : cases) {
        for (const std::int16_t scale : {std::int16_t{1}, std::int16_t{40}}) {
            SCOPED_TRACE(testing::Message() << "side " << int(c.side) << ", step x" << scale);
            LeaveRig rig(*m_injector);
            rig.frame({Enter{c.side, 32768, 0, 0, std::nullopt}});
            ASSERT_TRUE(rig.state.entered());
            // Away from the edge and back: two pixels inside, then one, then the edge itself.
            rig.frame({Rel{static_cast<std::int16_t>(-c.dx * 30), static_cast<std::int16_t>(-c.dy * 30)},
                       Key{7, 0x04, k_key_down}, Key{7, 0x04, 0}, Rel{static_cast<std::int16_t>(c.dx * 30),
                       static_cast<std::int16_t>(c.dy * 30)}});
            EXPECT_TRUE(rig.told.empty());
            if (scale == 1) {
                rig.frame({Rel{c.dx, c.dy}});
                EXPECT_TRUE(rig.told.empty());
                ASSERT_TRUE(rig.state.entered());
            }
            rig.frame({Rel{static_cast<std::int16_t>(c.dx * scale), static_cast<std::int16_t>(c.dy * scale)},
                       Key{7, 0x05, k_key_down}});
            ASSERT_EQ(rig.told.size(), 1u);
            const auto* left = std::get_if<Leave>(&rig.told[0]);
            ASSERT_NE(left, nullptr);
            EXPECT_EQ(left->side, c.side);
            EXPECT_EQ(left->point, c.edge);
            EXPECT_FALSE(rig.state.entered());
            EXPECT_TRUE(rig.state.held_keys().empty());  // the key behind the leaving motion stays here
            EXPECT_EQ(m_injector->cursor_pos(), (std::pair{c.edge.x, c.edge.y}));
            EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_down(38), key_up(38)}));
        }
    }
    expect_only_sentinel_next();
}

// Two monitors side by side: crossing the inner boundary never leaves, the outer edge does.
TEST_F(XTestInjection, TheInnerBoundaryOfTwoMonitorsIsNoEdge) {
    using namespace core::kvm::input;
    const Rect d = m_injector->desktop_rect();
    const std::int32_t half = d.w / 2;
    LeaveRig rig(*m_injector, {Rect{0, 0, half, d.h}, Rect{half, 0, d.w - half, d.h}});
    rig.frame({Enter{1, 32768, 0, 0, Point{half - 3, 100}}});
    for (int i = 0; i < 6; ++i) rig.frame({Rel{1, 0}});
    EXPECT_TRUE(rig.told.empty());
    EXPECT_EQ(m_injector->cursor_pos(), (std::pair{half + 3, 100}));
    rig.frame({Rel{static_cast<std::int16_t>(d.w), 0}});
    ASSERT_EQ(rig.told.size(), 1u);
    EXPECT_EQ(std::get<Leave>(rig.told[0]).point, (Point{d.w - 1, 100}));
}

// Runs `work` while another client holds a server grab, so the display answers nothing; true when
// it finished within 20 s without an answer. The grab ends either way and `work` is waited for.
bool done_while_grabbed(const std::function<void()>& work) {
    ::Display* grabber = velorn::platform::x11_open_display(nullptr);
    if (!grabber) return false;
    XGrabServer(grabber);
    XSync(grabber, False);
    auto handed = std::async(std::launch::async, work);
    const bool in_time = handed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    XUngrabServer(grabber);
    XSync(grabber, False);
    XCloseDisplay(grabber);
    handed.wait();
    return in_time;
}

// A display that answers nothing for a while (another client holds a server grab) holds no input:
// a motion and the key right behind it are handed over at once and arrive when the grab ends.
TEST_F(XTestInjection, AKeyBehindAMotionWaitsForNoPositionAnswer) {
    using namespace core::kvm::input;
    LeaveRig rig(*m_injector);
    rig.frame({Enter{0, 32768, 0, 0, std::nullopt}});
    ASSERT_TRUE(m_injector->cursor_pos());
    EXPECT_TRUE(done_while_grabbed([&] { rig.frame({Rel{20, 5}, Key{7, 0x04, k_key_down}, Rel{-4, 1}, Key{7, 0x04, 0}}); }))
        << "the injection waited for the grabbed display";
    EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_down(38), key_up(38)}));
    const Rect d = m_injector->desktop_rect();
    const auto mid_y = static_cast<std::int32_t>(std::lround((d.h - 1) * (32768 / 65535.0)));
    EXPECT_EQ(m_injector->cursor_pos(), (std::pair{2 + 16, mid_y + 6}));
    EXPECT_TRUE(rig.told.empty());
}

// The position the injector's own motions lead to, known without asking once the display has agreed
// with a relative motion: it follows relative and absolute motions clamped to the desktop, and a
// pointer moved by another client makes it unknown until the display agrees again.
TEST_F(XTestInjection, TheKnownPositionFollowsOwnMotionsAndYieldsToOthers) {
    using P = std::pair<std::int32_t, std::int32_t>;
    const Rect d = m_injector->desktop_rect();
    ASSERT_TRUE(m_injector->move_abs(100, 200));
    ASSERT_EQ(m_injector->cursor_pos(), (P{100, 200}));
    EXPECT_EQ(m_injector->cursor_known(), std::nullopt);  // nothing agreed yet
    ASSERT_TRUE(m_injector->move_rel(5, 0));
    ASSERT_TRUE(test::core_task::eventually([&] { return m_injector->cursor_known().has_value(); }));
    EXPECT_EQ(m_injector->cursor_known(), (P{105, 200}));

    const struct {
        bool abs;
        std::int32_t x, y;
        P want;
    } steps[] = {
        {false, -500, 3, {0, 203}},
        {false, 7, -1, {7, 202}},
        {true, d.w + 10, 9, {d.w - 1, 9}},
        {false, 4, -100, {d.w - 1, 0}},
        {false, -30, 40, {d.w - 31, 40}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.abs ? "abs " : "rel ") << s.x << ", " << s.y);
        ASSERT_TRUE(s.abs ? m_injector->move_abs(s.x, s.y) : m_injector->move_rel(s.x, s.y));
        EXPECT_EQ(m_injector->cursor_known(), s.want);
        EXPECT_EQ(m_injector->cursor_pos(), s.want);
    }

    XWarpPointer(m_watch.display(), None, DefaultRootWindow(m_watch.display()), 0, 0, 0, 0, 400, 300);
    XSync(m_watch.display(), False);
    ASSERT_TRUE(m_injector->move_rel(1, 0));
    ASSERT_TRUE(test::core_task::eventually([&] { return !m_injector->cursor_known(); }))
        << "the other client's warp never showed";
    ASSERT_TRUE(m_injector->move_rel(1, 0));
    ASSERT_TRUE(test::core_task::eventually([&] { return m_injector->cursor_known() == P{402, 300}; }));
}

// Once the display agreed, a motion onto the edge leaves without asking a display that answers
// nothing (another client holds a server grab), at the pixel where the pointer stops.
TEST_F(XTestInjection, LeavingAtTheEdgeWaitsForNoPositionAnswer) {
    using namespace core::kvm::input;
    using P = std::pair<std::int32_t, std::int32_t>;
    const Rect d = m_injector->desktop_rect();
    const auto mid_y = static_cast<std::int32_t>(std::lround((d.h - 1) * (32768 / 65535.0)));
    // The injector's first answer first: a leave check before it asks the display, which also ends
    // the questions whose answers would have agreed.
    ASSERT_TRUE(test::core_task::eventually([&] { return m_injector->cursor_surely([](auto, auto) { return true; }); }));
    LeaveRig rig(*m_injector);
    rig.frame({Enter{0, 32768, 0, 0, std::nullopt}, Rel{3, 0}});
    ASSERT_TRUE(test::core_task::eventually([&] { return m_injector->cursor_known() == P{5, mid_y}; }));
    EXPECT_TRUE(done_while_grabbed([&] { rig.frame({Rel{-9, 0}, Key{7, 0x04, k_key_down}}); }))
        << "the leave check waited for the grabbed display";
    ASSERT_EQ(rig.told.size(), 1u);
    EXPECT_EQ(std::get<Leave>(rig.told[0]).point, (Point{0, mid_y}));
    EXPECT_FALSE(rig.state.entered());
    EXPECT_EQ(m_injector->cursor_pos(), (P{0, mid_y}));
}

// A window with the input focus on a connection of its own, told of every key press the display
// delivers to it (its own repeats flagged as such).
class FocusWindow {
  public:
    FocusWindow() : m_display(velorn::platform::x11_open_display(nullptr)) {
        if (!m_display) return;
        int event = 0, error = 0;
        XQueryExtension(m_display, "XInputExtension", &m_opcode, &event, &error);
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 64, 64, 0, 0, 0);
        XSelectInput(m_display, m_window, StructureNotifyMask);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(m_display, m_window, &mask, 1);
        XMapWindow(m_display, m_window);
        XEvent ev{};
        do XWindowEvent(m_display, m_window, StructureNotifyMask, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
        XSync(m_display, False);
    }
    ~FocusWindow() {
        if (m_display) XCloseDisplay(m_display);
    }
    FocusWindow(const FocusWindow&) = delete;
    FocusWindow& operator=(const FocusWindow&) = delete;

    bool open() const { return m_display != nullptr; }

    // Waits up to 10 s for a press of `keycode` that the display repeated by itself.
    bool display_repeat_of(int keycode) {
        return wait_xi_event(m_display, m_opcode, [&](const XGenericEventCookie& cookie) {
            const auto* key = static_cast<const XIDeviceEvent*>(cookie.data);
            return key->detail == keycode && (key->flags & XIKeyRepeat) != 0;
        });
    }

  private:
    ::Display* m_display;
    ::Window m_window = 0;
    int m_opcode = 0;
};

// The display repeats a key held through XTest by itself, so a peer's repeats of a key held here are
// not pressed again (a held letter would come out twice as often): one press, the display's own
// repeats while it is held, one release.
TEST_F(XTestInjection, APeersRepeatsOfAHeldKeyAreNotPressedAgain) {
    using namespace core::kvm::input;
    XAutoRepeatOn(m_watch.display());
    XSync(m_watch.display(), False);
    EXPECT_TRUE(m_injector->handles_repeat());
    FocusWindow window;
    ASSERT_TRUE(window.open());
    LeaveRig rig(*m_injector);
    rig.frame({Enter{k_side_none, 0, 0, 0, std::nullopt}, Key{7, 0x04, k_key_down}});
    for (int i = 0; i < 3; ++i) rig.frame({Key{7, 0x04, static_cast<std::uint8_t>(k_key_down | k_key_repeat)}});
    EXPECT_EQ(rig.state.held_keys(), (std::vector<std::uint16_t>{0x04}));
    EXPECT_TRUE(window.display_repeat_of(38)) << "the display never repeated the held key";
    rig.frame({Key{7, 0x04, static_cast<std::uint8_t>(k_key_down | k_key_repeat)}, Key{7, 0x04, 0}});
    EXPECT_EQ(m_watch.next(2), (std::vector<Raw>{key_down(38), key_up(38)}));
    expect_only_sentinel_next();
}

// The desktop grows while a peer drives this computer (a monitor plugged in): told of the new
// monitors, the injector takes the display's new size, so the pointer reaches the new part of the
// desktop instead of stopping at the old edge.
TEST_F(XTestInjection, ADesktopThatGrowsDuringTheSessionIsReachedWhole) {
    ::Display* d = m_watch.display();
    const Rect full = m_injector->desktop_rect();
    const Rect half{0, 0, full.w / 2, full.h};
    std::unique_ptr<Injector> injector;
    {
        test::SmallerScreen smaller(d, half.w, half.h);
        ASSERT_TRUE(smaller.done()) << "the display's screen cannot be resized";
        auto opened = xtest_injector_open();
        ASSERT_TRUE(opened) << opened.error();
        injector = std::move(*opened);
        EXPECT_EQ(injector->desktop_rect(), half);
    }
    injector->monitors_changed({half, Rect{half.w, 0, full.w - half.w, full.h}});
    EXPECT_EQ(injector->desktop_rect(), full);
    const std::pair<std::int32_t, std::int32_t> far{full.w - 10, full.h / 2};
    ASSERT_TRUE(injector->move_abs(far.first, far.second));
    EXPECT_EQ(injector->cursor_pos(), far);
}

}  // namespace xtest_injector_test
}  // namespace velorn::platform::input
