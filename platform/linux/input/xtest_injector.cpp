// Injection through XTest on a display connection of its own. Keys go by the key table's Linux code
// + 8; buttons 1-5 are X buttons 1, 3, 2, 8, 9; the wheel is X buttons 4-7, one click per 120 units
// with the remainder kept for the next call; absolute motion is in root coordinates. What it pressed
// is remembered so that release_all() and the destructor leave nothing held. After every motion the
// pointer's position is asked for through XCB without waiting; the answers, read as they come, and the
// motions sent since give cursor_surely() its figure, so the next event never waits for the display.
// Each question also carries where the motions sent so far should have put the pointer; once an answer
// after a relative motion agrees and none disagrees (no other client or device moved the pointer, no
// grab held it), cursor_known() gives that figure for the last motion without asking.
// The desktop is the screen's size, read again when the monitors change (the screen grows or shrinks
// with them). The X server repeats a key held down through XTest as it does one of its own keyboards
// (and where the user turned repeating off, it takes a second press of a held key for nothing): the
// peer's repeats are not pressed again, or a held letter would come twice as often.

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "core/src/base/hop_trace.hpp"
#include "platform/include/input/injector.hpp"
#include "platform/include/input/key_code_table.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "platform/linux/input/xi2_sources.hpp"

namespace velorn::platform::input {
namespace {

constexpr unsigned k_x_buttons[] = {0, 1, 3, 2, 8, 9};  // by protocol button 1-5
constexpr std::int32_t k_wheel_notch = 120;
// Position questions in flight beyond which the figure is read again synchronously.
constexpr std::size_t k_queries_limit = 1024;

// A pointer motion sent before a position question: relative, absolute, or none (a refresh).
struct Step {
    enum Kind : std::uint8_t { none, rel, abs } kind = none;
    std::int32_t x = 0, y = 0;
};

using Pos = std::pair<std::int32_t, std::int32_t>;

class XTestInjector final : public Injector {
  public:
    explicit XTestInjector(::Display* display)
        : m_display(display), m_xcb(XGetXCBConnection(display)), m_desktop(screen_size()) {
        xtest_injection_opened(m_xcb);
        ask(Step{});
    }
    XTestInjector(const XTestInjector&) = delete;
    XTestInjector& operator=(const XTestInjector&) = delete;
    ~XTestInjector() override {
        release_all();
        drop_queries();
        xtest_injection_closing(m_xcb);
        XCloseDisplay(m_display);
    }

    InjectResult key(std::uint16_t usage, bool down) override {
        const std::uint8_t keycode = x_keycode_of(usage);
        if (keycode == 0) return std::unexpected("unmapped");
        if (!XTestFakeKeyEvent(m_display, keycode, down ? True : False, CurrentTime)) return refused();
        std::erase(m_held_keys, keycode);
        if (down) m_held_keys.push_back(keycode);
        auto done = flush();
        hop_trace::mark("inject_x");
        return done;
    }

    InjectResult button(std::uint8_t button, bool down) override {
        if (button < 1 || button > 5) return std::unexpected("unmapped");
        if (!XTestFakeButtonEvent(m_display, k_x_buttons[button], down ? True : False, CurrentTime)) return refused();
        const auto bit = static_cast<std::uint8_t>(1u << (button - 1));
        m_held_buttons = down ? (m_held_buttons | bit) : (m_held_buttons & ~bit);
        return flush();
    }

    InjectResult move_rel(std::int32_t dx, std::int32_t dy) override {
        if (dx == 0 && dy == 0) return {};
        if (!XTestFakeRelativeMotionEvent(m_display, dx, dy, CurrentTime)) return refused();
        ask(Step{Step::rel, dx, dy});
        hop_trace::mark("inject_x");
        return {};
    }

    InjectResult move_abs(std::int32_t x, std::int32_t y) override {
        const Rect d = desktop_rect();
        x = std::clamp(x, d.x, d.x + d.w - 1);
        y = std::clamp(y, d.y, d.y + d.h - 1);
        if (!XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime)) return refused();
        ask(Step{Step::abs, x, y});
        return {};
    }

    InjectResult wheel(std::int32_t h, std::int32_t v) override {
        if (h == 0 && v == 0) return {};
        // Vertical first: up is X button 4, down 5; then horizontal: left 6, right 7.
        if (auto r = clicks(m_wheel_rest_v, v, 4, 5); !r) return r;
        if (auto r = clicks(m_wheel_rest_h, h, 7, 6); !r) return r;
        return flush();
    }

    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override {
        ::Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // This answer comes after every question in flight and replaces them.
        drop_queries();
        if (!XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            m_known.reset();
        } else {
            m_known = std::pair{rx, ry};
        }
        if (m_known != m_expected) m_trusted = false;
        m_expected = m_known;
        return m_known;
    }

    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_known() override {
        take_answers();
        if (!m_trusted) return std::nullopt;
        return m_expected;
    }

    bool cursor_surely(const std::function<bool(std::int32_t, std::int32_t)>& clear) override {
        take_answers();
        if (!m_known || !clear(m_known->first, m_known->second)) return false;
        const Rect d = desktop_rect();
        std::int32_t x = m_known->first, y = m_known->second;
        for (const Query& q : m_queries) {
            if (q.step.kind == Step::none) continue;
            // The display clamps every step to the screen; a step that stays clear was not clamped.
            const std::int64_t nx = q.step.kind == Step::rel ? std::int64_t{x} + q.step.x : q.step.x;
            const std::int64_t ny = q.step.kind == Step::rel ? std::int64_t{y} + q.step.y : q.step.y;
            x = static_cast<std::int32_t>(std::clamp<std::int64_t>(nx, d.x, std::int64_t{d.x} + d.w - 1));
            y = static_cast<std::int32_t>(std::clamp<std::int64_t>(ny, d.y, std::int64_t{d.y} + d.h - 1));
            if (!clear(x, y)) return false;
        }
        return true;
    }

    void idle() override {
        take_answers();
        if (m_queries.empty()) ask(Step{});
    }

    bool handles_repeat() const override { return true; }

    Rect desktop_rect() override { return m_desktop; }

    // The monitors changed, and with them, it may be, the screen's size (a monitor plugged in or
    // taken away), which Xlib's record of the screen keeps from the connection's start: the root
    // window's size is asked for once now.
    void monitors_changed(const std::vector<Rect>& /*monitors*/) override {
        take_answers();
        const xcb_get_geometry_cookie_t cookie = xcb_get_geometry(m_xcb, root());
        xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(m_xcb, cookie, nullptr);
        if (!reply) return;
        const Rect next{0, 0, std::max<std::int32_t>(reply->width, 1), std::max<std::int32_t>(reply->height, 1)};
        std::free(reply);
        if (next == m_desktop) return;
        m_desktop = next;
        // The figures of the motions in flight were clamped to the old screen.
        m_trusted = false;
        recount();
    }

    void release_all() override {
        for (auto it = m_held_keys.rbegin(); it != m_held_keys.rend(); ++it)
            XTestFakeKeyEvent(m_display, *it, False, CurrentTime);
        m_held_keys.clear();
        for (int b = 5; b >= 1; --b) {
            if (m_held_buttons & (1u << (b - 1))) XTestFakeButtonEvent(m_display, k_x_buttons[b], False, CurrentTime);
        }
        m_held_buttons = 0;
        m_wheel_rest_h = m_wheel_rest_v = 0;
        XFlush(m_display);
    }

  private:
    struct Query {
        unsigned sequence;
        Step step;                    // the motion sent right before the question
        std::optional<Pos> expected;  // where the motions up to it put the pointer
    };

    // Where `step` puts a pointer at `from`: the display clamps every motion to the screen.
    std::optional<Pos> after(std::optional<Pos> from, const Step& step) {
        if (step.kind == Step::abs) return Pos{step.x, step.y};
        if (step.kind == Step::none || !from) return from;
        const Rect d = desktop_rect();
        const auto clamp = [](std::int64_t v, std::int32_t lo, std::int32_t len) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, lo, std::int64_t{lo} + len - 1));
        };
        return Pos{clamp(std::int64_t{from->first} + step.x, d.x, d.w), clamp(std::int64_t{from->second} + step.y, d.y, d.h)};
    }

    // The figures of the questions in flight counted again from the display's last answer.
    void recount() {
        std::optional<Pos> at = m_known;
        for (Query& q : m_queries) q.expected = at = after(at, q.step);
        m_expected = at;
    }

    // Sends what Xlib holds, then the position question behind it.
    void ask(Step step) {
        XFlush(m_display);
        if (m_queries.size() >= k_queries_limit) {
            (void)cursor_pos();
            return;
        }
        const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(m_xcb, root());
        m_expected = after(m_expected, step);
        m_queries.push_back({cookie.sequence, step, m_expected});
        xcb_flush(m_xcb);
    }

    // Reads the answers that have come, in order, without waiting.
    void take_answers() {
        while (!m_queries.empty()) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (!xcb_poll_for_reply(m_xcb, m_queries.front().sequence, &reply, &error)) return;
            const Query q = m_queries.front();
            m_queries.pop_front();
            if (reply) {
                const auto* r = static_cast<xcb_query_pointer_reply_t*>(reply);
                m_known = std::pair{std::int32_t{r->root_x}, std::int32_t{r->root_y}};
            } else {
                m_known.reset();
            }
            std::free(reply);
            std::free(error);
            if (m_known == q.expected) {
                if (m_known && q.step.kind == Step::rel) m_trusted = true;
            } else {
                m_trusted = false;
                recount();
            }
        }
    }

    void drop_queries() {
        for (const Query& q : m_queries) xcb_discard_reply(m_xcb, q.sequence);
        m_queries.clear();
    }

    xcb_window_t root() const { return static_cast<xcb_window_t>(DefaultRootWindow(m_display)); }

    Rect screen_size() const {
        const int screen = DefaultScreen(m_display);
        return Rect{0, 0, std::max(DisplayWidth(m_display, screen), 1), std::max(DisplayHeight(m_display, screen), 1)};
    }

    InjectResult refused() { return std::unexpected("inject: the display refused the event"); }
    InjectResult flush() {
        XFlush(m_display);
        return {};
    }

    // Adds `amount` to `rest` and clicks one button per whole notch of it.
    InjectResult clicks(std::int32_t& rest, std::int32_t amount, unsigned positive, unsigned negative) {
        const std::int64_t total = std::int64_t{rest} + amount;
        const std::int64_t notches = total / k_wheel_notch;
        rest = static_cast<std::int32_t>(total - notches * k_wheel_notch);
        const unsigned button = notches > 0 ? positive : negative;
        for (std::int64_t i = 0; i < std::abs(notches); ++i) {
            if (!XTestFakeButtonEvent(m_display, button, True, CurrentTime) ||
                !XTestFakeButtonEvent(m_display, button, False, CurrentTime))
                return refused();
        }
        return {};
    }

    ::Display* const m_display;
    xcb_connection_t* const m_xcb;
    std::optional<std::pair<std::int32_t, std::int32_t>> m_known;  // the display's last answer
    std::optional<Pos> m_expected;  // where the motions sent so far put the pointer
    bool m_trusted = false;         // the display has moved the pointer as told, and nothing else has
    Rect m_desktop;                 // the screen, from the connection's start or the last monitor change
    std::deque<Query> m_queries;                                    // questions in flight, oldest first
    std::vector<std::uint8_t> m_held_keys;  // keycodes, in the order they went down
    std::uint8_t m_held_buttons = 0;        // bit n - 1 for protocol button n
    std::int32_t m_wheel_rest_h = 0;
    std::int32_t m_wheel_rest_v = 0;
};

}  // namespace

std::expected<std::unique_ptr<Injector>, std::string> xtest_injector_open() {
    ::Display* display = platform::x11_open_display(nullptr);
    if (!display) return std::unexpected("no_display");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return std::unexpected("xtest_missing");
    }
    return std::make_unique<XTestInjector>(display);
}

}  // namespace velorn::platform::input
