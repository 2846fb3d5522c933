// The uinput injector: what it injects is read back from its own device node (keys by the table's
// Linux code, buttons, the wheel in high-resolution units with whole notches on the classic axis, the
// release of what it held). Where /dev/uinput is not writable those cases are skipped, and the
// settings' choice falls back to XTest.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/include/input/injector.hpp"

namespace velorn::platform::input {
namespace uinput_injector_test {

struct Ev {
    unsigned type = 0, code = 0;
    int value = 0;
    bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Ev& e) {
    return out << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

// The events of the device at `node` (without the reports), until `count` arrived or 5 s passed.
class DeviceReader {
  public:
    explicit DeviceReader(const char* node) {
        m_fd = ::open(node, O_RDONLY | O_NONBLOCK);
        if (m_fd >= 0 && libevdev_new_from_fd(m_fd, &m_dev) != 0) m_dev = nullptr;
    }
    ~DeviceReader() {
        if (m_dev) libevdev_free(m_dev);
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_dev != nullptr; }

    std::vector<Ev> take(std::size_t count) {
        std::vector<Ev> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < count && std::chrono::steady_clock::now() < until) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            input_event ev{};
            while (libevdev_next_event(m_dev, LIBEVDEV_READ_FLAG_NORMAL, &ev) == LIBEVDEV_READ_STATUS_SUCCESS) {
                if (ev.type != EV_SYN) out.push_back({ev.type, ev.code, ev.value});
            }
        }
        return out;
    }

  private:
    int m_fd = -1;
    libevdev* m_dev = nullptr;
};

// The node of the device named `name` under /dev/input, found through libevdev.
std::string node_named(const char* name) {
    for (int i = 0; i < 256; ++i) {
        const std::string node = "/dev/input/event" + std::to_string(i);
        const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        libevdev* dev = nullptr;
        const bool match = libevdev_new_from_fd(fd, &dev) == 0 && std::string(libevdev_get_name(dev)) == name;
        if (dev) libevdev_free(dev);
        ::close(fd);
        if (match) return node;
    }
    return {};
}

TEST(UinputInjector, WithoutWritableUinputTheChoiceFallsBackToXTest) {
    if (uinput_writable()) GTEST_SKIP() << "/dev/uinput is writable here";
    auto direct = uinput_injector_open(Rect{0, 0, 1920, 1080});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "uinput_unavailable");
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display for the XTest fallback";
    auto chosen = injector_open(true, Rect{0, 0, 1920, 1080});
    ASSERT_TRUE(chosen) << chosen.error();
    // The XTest injector: the X server repeats held keys by itself.
    ASSERT_TRUE(xtest_injector_open()) << "no XTest on the display";
    EXPECT_EQ((*chosen)->desktop_rect(), (*xtest_injector_open())->desktop_rect());
}

TEST(UinputInjector, KeysButtonsWheelAndReleaseReachTheDevice) {
    if (!uinput_writable()) GTEST_SKIP() << "/dev/uinput is not writable on this machine (no uinput module or no access)";
    auto opened = uinput_injector_open(Rect{0, 0, 1920, 1080});
    ASSERT_TRUE(opened) << opened.error();
    Injector& inj = **opened;
    const std::string node = node_named("Velorn KVM input");
    if (node.empty()) GTEST_SKIP() << "the uinput device got no node under /dev/input (no devtmpfs here)";
    DeviceReader reader(node.c_str());
    ASSERT_TRUE(reader.ok());

    ASSERT_TRUE(inj.key(0x04, true));   // A
    ASSERT_TRUE(inj.key(0x04, false));
    ASSERT_TRUE(inj.button(2, true));   // right
    ASSERT_TRUE(inj.button(2, false));
    ASSERT_TRUE(inj.wheel(0, 180));     // one notch, 60 kept
    ASSERT_TRUE(inj.wheel(0, 60));      // the second notch
    ASSERT_TRUE(inj.key(0xE1, true));   // left Shift, still held
    EXPECT_EQ(inj.key(0x00, true).error(), "unmapped");
    inj.release_all();
    const std::vector<Ev> expected{
        {EV_KEY, KEY_A, 1},  {EV_KEY, KEY_A, 0},          {EV_KEY, BTN_RIGHT, 1}, {EV_KEY, BTN_RIGHT, 0},
        {EV_REL, REL_WHEEL_HI_RES, 180}, {EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 60},
        {EV_REL, REL_WHEEL, 1}, {EV_KEY, KEY_LEFTSHIFT, 1}, {EV_KEY, KEY_LEFTSHIFT, 0},
    };
    EXPECT_EQ(reader.take(expected.size()), expected);

    // The position it keeps: absolute motion clamped to the desktop, relative motion added.
    ASSERT_TRUE(inj.move_abs(5000, -3));
    EXPECT_EQ(inj.cursor_pos(), (std::pair<std::int32_t, std::int32_t>{1919, 0}));
    ASSERT_TRUE(inj.move_rel(-19, 40));
    EXPECT_EQ(inj.cursor_pos(), (std::pair<std::int32_t, std::int32_t>{1900, 40}));
}

// Its devices are this process's while it holds them, under the names the display gives them.
TEST(UinputInjector, ItsDevicesAreThisProcesssWhileItHoldsThem) {
    if (!uinput_writable()) GTEST_SKIP() << "/dev/uinput is not writable on this machine (no uinput module or no access)";
    const char* const own[] = {"Velorn KVM input", "Velorn KVM pointer", "Velorn KVM input XTEST keyboard"};
    const char* const others[] = {"Velorn KVM inputs", "Velorn KVM", "AT Translated Set 2 keyboard", ""};
    for (const char* name : own) EXPECT_FALSE(uinput_own_device(name)) << name;
    {
        auto opened = uinput_injector_open(Rect{0, 0, 1920, 1080});
        ASSERT_TRUE(opened) << opened.error();
        // A new desktop makes a new pointer device in place of the old one.
        (*opened)->monitors_changed({Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}});
        for (const char* name : own) EXPECT_TRUE(uinput_own_device(name)) << name;
        for (const char* name : others) EXPECT_FALSE(uinput_own_device(name)) << name;
    }
    for (const char* name : own) EXPECT_FALSE(uinput_own_device(name)) << name;
}

}  // namespace uinput_injector_test
}  // namespace velorn::platform::input
