// Injection through uinput (libevdev): one virtual device for the keyboard, the buttons, relative
// motion and the wheel, one absolute pointer spanning the desktop. Works without an X server (a
// Wayland session reads the devices like any other), where /dev/uinput is writable. Keys go by the key
// table's Linux code; the wheel goes in high-resolution units (120 per notch) with whole notches on the
// classic axes, the remainder kept. The kernel cannot tell where the pointer is, so the position is the
// one this injector last put it at. What it pressed is released by release_all() and the destructor.

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/include/input/injector.hpp"
#include "platform/linux/input/uinput_own_names.hpp"
#include "platform/include/input/key_code_table.hpp"

namespace velorn::platform::input {
namespace {

constexpr unsigned k_buttons[] = {0, BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};  // by protocol button
constexpr std::int32_t k_wheel_notch = 120;
constexpr const char* k_uinput_path = "/dev/uinput";

// The names of the devices this process's injectors hold, one entry per device.
std::mutex g_own_names_mutex;
std::multiset<std::string, std::less<>> g_own_names;

struct DeviceDeleter {
    void operator()(libevdev* d) const { libevdev_free(d); }
};
// Destroys the device, then lets its name go: captures that saw the device keep its events as ours
// by its id until the display tells them it is gone.
struct UinputDeleter {
    std::string name;
    void operator()(libevdev_uinput* u) const {
        libevdev_uinput_destroy(u);
        uinput_own_name_release(name);
    }
};
using UinputPtr = std::unique_ptr<libevdev_uinput, UinputDeleter>;

std::expected<UinputPtr, std::string> create(libevdev* dev) {
    libevdev_uinput* out = nullptr;
    // Known before the device exists: a display that adds it at once already finds it ours.
    const char* named = libevdev_get_name(dev);
    std::string name = named ? named : "";
    uinput_own_name_hold(name);
    const int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &out);
    if (rc != 0) {
        uinput_own_name_release(name);
        return std::unexpected(std::string("inject: uinput: ") + std::strerror(-rc));
    }
    return UinputPtr(out, UinputDeleter{std::move(name)});
}

std::expected<UinputPtr, std::string> relative_device() {
    std::unique_ptr<libevdev, DeviceDeleter> dev(libevdev_new());
    libevdev_set_name(dev.get(), "Velorn KVM input");
    libevdev_enable_event_type(dev.get(), EV_KEY);
    for (const KeyCodeRow& row : k_key_code_table) libevdev_enable_event_code(dev.get(), EV_KEY, row.linux_code, nullptr);
    for (unsigned b : k_buttons)
        if (b) libevdev_enable_event_code(dev.get(), EV_KEY, b, nullptr);
    libevdev_enable_event_type(dev.get(), EV_REL);
    for (unsigned axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
        libevdev_enable_event_code(dev.get(), EV_REL, axis, nullptr);
    return create(dev.get());
}

std::expected<UinputPtr, std::string> absolute_device(const Rect& desktop) {
    std::unique_ptr<libevdev, DeviceDeleter> dev(libevdev_new());
    libevdev_set_name(dev.get(), "Velorn KVM pointer");
    libevdev_enable_event_type(dev.get(), EV_KEY);
    libevdev_enable_event_code(dev.get(), EV_KEY, BTN_LEFT, nullptr);  // so it counts as a pointer
    libevdev_enable_event_type(dev.get(), EV_ABS);
    input_absinfo x{};
    x.minimum = 0;
    x.maximum = std::max(desktop.w - 1, 1);
    input_absinfo y = x;
    y.maximum = std::max(desktop.h - 1, 1);
    libevdev_enable_event_code(dev.get(), EV_ABS, ABS_X, &x);
    libevdev_enable_event_code(dev.get(), EV_ABS, ABS_Y, &y);
    return create(dev.get());
}

class UinputInjector final : public Injector {
  public:
    UinputInjector(UinputPtr rel, UinputPtr abs, Rect desktop)
        : m_rel(std::move(rel)), m_abs(std::move(abs)), m_desktop(desktop),
          m_x(desktop.x + desktop.w / 2), m_y(desktop.y + desktop.h / 2) {}
    UinputInjector(const UinputInjector&) = delete;
    UinputInjector& operator=(const UinputInjector&) = delete;
    ~UinputInjector() override { release_all(); }

    InjectResult key(std::uint16_t usage, bool down) override {
        const KeyCodeRow* row = key_code_row(usage);
        if (!row) return std::unexpected("unmapped");
        if (auto r = send(m_rel.get(), EV_KEY, row->linux_code, down ? 1 : 0); !r) return r;
        std::erase(m_held_keys, row->linux_code);
        if (down) m_held_keys.push_back(row->linux_code);
        return sync(m_rel.get());
    }

    InjectResult button(std::uint8_t button, bool down) override {
        if (button < 1 || button > 5) return std::unexpected("unmapped");
        if (auto r = send(m_rel.get(), EV_KEY, k_buttons[button], down ? 1 : 0); !r) return r;
        const auto bit = static_cast<std::uint8_t>(1u << (button - 1));
        m_held_buttons = down ? (m_held_buttons | bit) : (m_held_buttons & ~bit);
        return sync(m_rel.get());
    }

    InjectResult move_rel(std::int32_t dx, std::int32_t dy) override {
        if (dx == 0 && dy == 0) return {};
        if (dx != 0)
            if (auto r = send(m_rel.get(), EV_REL, REL_X, dx); !r) return r;
        if (dy != 0)
            if (auto r = send(m_rel.get(), EV_REL, REL_Y, dy); !r) return r;
        place(std::int64_t{m_x} + dx, std::int64_t{m_y} + dy);
        return sync(m_rel.get());
    }

    InjectResult move_abs(std::int32_t x, std::int32_t y) override {
        place(x, y);
        if (auto r = send(m_abs.get(), EV_ABS, ABS_X, m_x - m_desktop.x); !r) return r;
        if (auto r = send(m_abs.get(), EV_ABS, ABS_Y, m_y - m_desktop.y); !r) return r;
        return sync(m_abs.get());
    }

    InjectResult wheel(std::int32_t h, std::int32_t v) override {
        if (h == 0 && v == 0) return {};
        if (auto r = axis(REL_WHEEL_HI_RES, REL_WHEEL, m_wheel_rest_v, v); !r) return r;
        if (auto r = axis(REL_HWHEEL_HI_RES, REL_HWHEEL, m_wheel_rest_h, h); !r) return r;
        return sync(m_rel.get());
    }

    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override { return std::pair{m_x, m_y}; }
    Rect desktop_rect() override { return m_desktop; }
    // The compositor repeats held keys of a keyboard device itself.
    bool handles_repeat() const override { return true; }

    void monitors_changed(const std::vector<Rect>& monitors) override {
        if (monitors.empty()) return;
        std::int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        for (const Rect& m : monitors) {
            x0 = std::min<std::int64_t>(x0, m.x);
            y0 = std::min<std::int64_t>(y0, m.y);
            x1 = std::max<std::int64_t>(x1, std::int64_t{m.x} + m.w);
            y1 = std::max<std::int64_t>(y1, std::int64_t{m.y} + m.h);
        }
        const Rect next{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                        static_cast<std::int32_t>(std::clamp<std::int64_t>(x1 - x0, 1, INT32_MAX)),
                        static_cast<std::int32_t>(std::clamp<std::int64_t>(y1 - y0, 1, INT32_MAX))};
        if (next == m_desktop) return;
        // The absolute device's range is fixed at creation: a new one spans the new desktop.
        if (auto abs = absolute_device(next)) {
            m_abs = std::move(*abs);
            m_desktop = next;
            place(m_x, m_y);
        }
    }

    void release_all() override {
        for (auto it = m_held_keys.rbegin(); it != m_held_keys.rend(); ++it) (void)send(m_rel.get(), EV_KEY, *it, 0);
        m_held_keys.clear();
        for (int b = 5; b >= 1; --b)
            if (m_held_buttons & (1u << (b - 1))) (void)send(m_rel.get(), EV_KEY, k_buttons[b], 0);
        m_held_buttons = 0;
        m_wheel_rest_h = m_wheel_rest_v = 0;
        (void)sync(m_rel.get());
    }

  private:
    static InjectResult send(libevdev_uinput* dev, unsigned type, unsigned code, int value) {
        const int rc = libevdev_uinput_write_event(dev, type, code, value);
        if (rc != 0) return std::unexpected(std::string("inject: uinput: ") + std::strerror(-rc));
        return {};
    }
    static InjectResult sync(libevdev_uinput* dev) { return send(dev, EV_SYN, SYN_REPORT, 0); }

    void place(std::int64_t x, std::int64_t y) {
        m_x = static_cast<std::int32_t>(std::clamp<std::int64_t>(x, m_desktop.x, std::int64_t{m_desktop.x} + m_desktop.w - 1));
        m_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, m_desktop.y, std::int64_t{m_desktop.y} + m_desktop.h - 1));
    }

    // The high-resolution axis takes every unit; the classic one a step per whole notch.
    InjectResult axis(unsigned hi_res, unsigned classic, std::int32_t& rest, std::int32_t amount) {
        if (amount == 0) return {};
        if (auto r = send(m_rel.get(), EV_REL, hi_res, amount); !r) return r;
        const std::int64_t total = std::int64_t{rest} + amount;
        const std::int64_t notches = total / k_wheel_notch;
        rest = static_cast<std::int32_t>(total - notches * k_wheel_notch);
        if (notches != 0)
            if (auto r = send(m_rel.get(), EV_REL, classic, static_cast<int>(notches)); !r) return r;
        return {};
    }

    UinputPtr m_rel;
    UinputPtr m_abs;
    Rect m_desktop;
    std::int32_t m_x, m_y;
    std::vector<std::uint16_t> m_held_keys;  // Linux key codes, in the order they went down
    std::uint8_t m_held_buttons = 0;         // bit n - 1 for protocol button n
    std::int32_t m_wheel_rest_h = 0;
    std::int32_t m_wheel_rest_v = 0;
};

}  // namespace

void uinput_own_name_hold(const std::string& name) {
    std::lock_guard lock(g_own_names_mutex);
    g_own_names.insert(name);
}

void uinput_own_name_release(const std::string& name) {
    std::lock_guard lock(g_own_names_mutex);
    if (auto it = g_own_names.find(name); it != g_own_names.end()) g_own_names.erase(it);
}

bool uinput_writable() { return ::access(k_uinput_path, W_OK) == 0; }

bool uinput_own_device(std::string_view display_name) {
    std::lock_guard lock(g_own_names_mutex);
    for (const std::string& own : g_own_names) {
        if (own.empty() || !display_name.starts_with(own)) continue;
        if (display_name.size() == own.size() || display_name[own.size()] == ' ') return true;
    }
    return false;
}

std::expected<std::unique_ptr<Injector>, std::string> uinput_injector_open(Rect desktop) {
    if (!uinput_writable()) return std::unexpected("uinput_unavailable");
    if (desktop.w < 1 || desktop.h < 1) desktop = Rect{0, 0, 1, 1};
    auto rel = relative_device();
    if (!rel) return std::unexpected(rel.error());
    auto abs = absolute_device(desktop);
    if (!abs) return std::unexpected(abs.error());
    return std::make_unique<UinputInjector>(std::move(*rel), std::move(*abs), desktop);
}

std::expected<std::unique_ptr<Injector>, std::string> injector_open(bool prefer_uinput, Rect desktop) {
    if (prefer_uinput && uinput_writable()) return uinput_injector_open(desktop);
    return xtest_injector_open();
}

}  // namespace velorn::platform::input
