// Monitor capture on a private Xvfb with two RandR monitors set up by the test: the pictures a small
// X client draws, the pointer moved with xdotool and its image set by that client, monitors resized,
// moved and removed mid-capture, and the display server going away.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <initializer_list>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/link/media/screen/nv12_convert.hpp"
#include "platform/include/screen/screen_capture.hpp"
#include "platform/linux/screen/monitor_id.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::platform::screen {
namespace x11_capture_test {

using namespace std::chrono_literals;
using test::ChildProcess;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

Rgb pixel(const BgraPicture& p, std::uint32_t x, std::uint32_t y) {
    const auto* px = p.data + y * p.stride + 4 * x;
    return {px[2], px[1], px[0]};
}

// A display number of the test's own in front of an Xvfb: its connections are passed on both ways
// until cut(), which shuts each for reading on this side. A client's end then still looks open (no
// hang-up, nothing to read) but its next request fails to be written, as when the server goes away
// between the client's look at the connection and its write.
class CuttingDisplay {
public:
    static std::unique_ptr<CuttingDisplay> start(const std::string& upstream) {
        auto self = std::unique_ptr<CuttingDisplay>(new CuttingDisplay(upstream));
        for (int n = 3000 + ::getpid() % 500, tries = 0; tries < 500 && self->m_listen < 0; ++n, ++tries) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The abstract address libxcb tries first for ":N".
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
            std::memcpy(addr.sun_path + 1, name.data(), name.size());
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
                self->m_listen = fd;
                self->m_display = ":" + std::to_string(n);
            } else {
                ::close(fd);
            }
        }
        if (self->m_listen < 0) return nullptr;
        self->m_thread = std::thread([p = self.get()] { p->pump(); });
        return self;
    }
    ~CuttingDisplay() {
        (void)::eventfd_write(m_stop, 1);
        if (m_thread.joinable()) m_thread.join();
        for (auto& pair : m_pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
        if (m_listen >= 0) ::close(m_listen);
        ::close(m_stop);
    }
    const std::string& display() const { return m_display; }
    void cut() {
        std::lock_guard lock(m_mutex);
        for (auto& pair : m_pairs) {
            pair.cut = true;
            ::shutdown(pair.client, SHUT_RD);
        }
    }

private:
    struct Pair {
        int client;
        int server;
        bool cut = false;
    };
    explicit CuttingDisplay(std::string upstream) : m_upstream(std::move(upstream)) {}

    int connect_upstream() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + m_upstream.substr(1);
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Moves what `from` has to `to`; false at its end.
    static bool pass(int from, int to) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const ssize_t sent = ::send(to, buf + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += sent;
        }
        return true;
    }
    void pump() {
        for (;;) {
            std::vector<pollfd> fds{{m_stop, POLLIN, 0}, {m_listen, POLLIN, 0}};
            std::vector<std::size_t> which;
            {
                std::lock_guard lock(m_mutex);
                for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                    if (m_pairs[i].cut) continue;
                    fds.push_back({m_pairs[i].client, POLLIN, 0});
                    fds.push_back({m_pairs[i].server, POLLIN, 0});
                    which.push_back(i);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client >= 0 ? connect_upstream() : -1;
                std::lock_guard lock(m_mutex);
                if (server >= 0) {
                    m_pairs.push_back({client, server});
                } else if (client >= 0) {
                    ::close(client);
                }
            }
            std::lock_guard lock(m_mutex);
            for (std::size_t k = 0; k < which.size(); ++k) {
                Pair& pair = m_pairs[which[k]];
                if (pair.cut) continue;  // shut meanwhile: what it reads now is that end
                const bool ok = (!fds[2 + 2 * k].revents || pass(pair.client, pair.server)) &&
                                (!fds[3 + 2 * k].revents || pass(pair.server, pair.client));
                if (!ok) pair.cut = true;  // left open: only the test's end closes them
            }
        }
    }

    std::string m_upstream;
    std::string m_display;
    int m_listen = -1;
    int m_stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Pair> m_pairs;
};

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xrandr", "/usr/bin/xdotool"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << "needs " << tool << " (packages xvfb, x11-xserver-utils, xdotool)";
        // -noreset: the monitors the test sets would go with the server's reset when xrandr leaves.
        auto xvfb = ChildProcess::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen",
                                         "0", "1280x480x24"});
        ASSERT_TRUE(xvfb);
        m_xvfb = std::move(*xvfb);
        auto number = m_xvfb->read_line(30s);
        ASSERT_TRUE(number) << number.error().code;
        m_display = ":" + *number;
        m_x = xcb_connect(m_display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_x));
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        run("/usr/bin/xrandr", {"--setmonitor", "left", "640/169x480/127+0+0", "screen"});
        run("/usr/bin/xrandr", {"--setmonitor", "right", "640/169x480/127+640+0", "none"});
        m_system = linux_screen_system(ScreenEnv{"x11", "", m_display});
    }
    void TearDown() override {
        if (m_x) xcb_disconnect(m_x);
        if (m_xvfb) m_xvfb->stop();
    }

    // Runs an X tool on the test's display to its end.
    void run(const std::string& tool, std::initializer_list<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + m_display, tool};
        argv.insert(argv.end(), args);
        auto child = ChildProcess::spawn(argv);
        ASSERT_TRUE(child);
        const auto status = (*child)->wait_exit(30s);
        ASSERT_TRUE(status) << tool << " did not end";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tool << " " << test::describe_exit(*status);
    }

    // An unmanaged window filled with one colour by the server itself.
    xcb_window_t paint(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
        const auto win = xcb_generate_id(m_x);
        const std::uint32_t values[] = {rgb, 1};
        xcb_create_window(m_x, XCB_COPY_FROM_PARENT, win, m_screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_x, win);
        xcb_flush(m_x);
        return win;
    }
    void move(xcb_window_t win, std::int32_t x, std::int32_t y) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
        xcb_configure_window(m_x, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        xcb_flush(m_x);
    }

    // Replaces (or with no size removes) the monitor "right" in one batch of requests: the server
    // refuses a second monitor of one name, and a capture sees the end state, not the removal alone.
    void set_right(std::int16_t x, std::uint16_t w, std::uint16_t h) {
        const char name[] = "right";
        auto* atom = xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, sizeof name - 1, name), nullptr);
        ASSERT_TRUE(atom);
        xcb_randr_delete_monitor(m_x, m_screen->root, atom->atom);
        if (w) {
            xcb_randr_monitor_info_t info{};
            info.name = atom->atom;
            info.x = x;
            info.width = w;
            info.height = h;
            info.width_in_millimeters = 169;
            info.height_in_millimeters = 127;
            xcb_randr_set_monitor(m_x, m_screen->root, &info);
        }
        std::free(atom);
        xcb_flush(m_x);
        std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));  // handled by now
    }

    CaptureMonitor named(const std::string& name) {
        auto list = m_system->monitors();
        EXPECT_TRUE(list) << list.error().text();
        if (list)
            for (const auto& m : *list)
                if (m.name == name) return m;
        ADD_FAILURE() << "no monitor " << name;
        return {};
    }

    std::unique_ptr<MonitorCapture> open(const std::string& name) {
        auto capture = m_system->open(named(name).id);
        EXPECT_TRUE(capture) << capture.error().text();
        return capture ? std::move(*capture) : nullptr;
    }

    // Grabs after each reported change until `ok` holds for the picture; false after 30 s.
    static bool picture_until(MonitorCapture& capture, const std::function<bool(const BgraPicture&)>& ok) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (bool changed = true; std::chrono::steady_clock::now() < deadline;) {
            if (changed) {
                auto picture = capture.grab();
                if (!picture) return false;
                if (ok(*picture)) return true;
            }
            auto events = capture.wait(1s);
            if (!events) return false;
            changed = events->picture;
        }
        return false;
    }

    // The error that ends the capture, waiting on its change events; "" when none came in 30 s.
    static std::string end_code(MonitorCapture& capture) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline)
            if (auto events = capture.wait(1s); !events) return events.error().code;
        return "";
    }

    std::unique_ptr<ChildProcess> m_xvfb;
    std::string m_display;
    xcb_connection_t* m_x = nullptr;
    xcb_screen_t* m_screen = nullptr;
    std::shared_ptr<ScreenSystem> m_system;
};

TEST_F(X11Capture, ListsRandrMonitorsWithConnectorIds) {
    auto list = m_system->monitors();
    ASSERT_TRUE(list) << list.error().text();
    // No EDID on Xvfb's output: the model falls back; "left" sits on output "screen", "right" on none.
    const std::vector<CaptureMonitor> want = {
        {monitor_id("MON", "screen"), "left", 0, 0, 640, 480, true},
        {monitor_id("MON", "right"), "right", 640, 0, 640, 480, false},
    };
    EXPECT_EQ(*list, want);
    EXPECT_NE(want[0].id, want[1].id);
    auto missing = m_system->open("MON-000000");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "monitor_gone");
}

TEST_F(X11Capture, PictureOfOneMonitorFollowsDrawing) {
    paint(0, 0, 640, 480, 0xff0000);
    paint(640, 0, 640, 480, 0x00ff00);
    const auto block = paint(700, 100, 40, 40, 0x0000ff);
    auto capture = open("right");
    ASSERT_TRUE(capture);
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
    ASSERT_TRUE(picture_until(*capture, [&](const BgraPicture& p) {
        return p.width == 640 && p.height == 480 && p.stride >= 640 * 4 && p.len >= p.stride * 480 &&
               pixel(p, 0, 0) == green && pixel(p, 639, 479) == green && pixel(p, 60, 100) == blue &&
               pixel(p, 99, 139) == blue && pixel(p, 100, 140) == green;
    }));
    // The captured picture as the encoder gets it: green luma 172, the blue block's 32; chroma of a
    // green 2 x 2 block (42, 26).
    auto picture = capture->grab();
    ASSERT_TRUE(picture);
    std::vector<std::uint8_t> nv12(app::link::media::screen::nv12_size(640, 480));
    app::link::media::screen::bgra_to_nv12({picture->data, picture->len}, picture->stride, picture->width,
                                           picture->height, nv12, app::link::media::screen::nv12_band_pool());
    EXPECT_EQ(nv12[0], 172);
    EXPECT_EQ(nv12[100 * 640 + 60], 32);
    EXPECT_EQ(nv12[640 * 480], 42);
    EXPECT_EQ(nv12[640 * 480 + 1], 26);

    // Only the right monitor's area: the left one's red never shows.
    move(block, 900, 300);
    EXPECT_TRUE(picture_until(*capture, [&](const BgraPicture& p) {
        return pixel(p, 260, 300) == blue && pixel(p, 60, 100) == green && pixel(p, 0, 0) != red;
    }));
}

TEST_F(X11Capture, PointerPositionAndImageWithServerSerial) {
    auto capture = open("left");
    ASSERT_TRUE(capture);
    run("/usr/bin/xdotool", {"mousemove", "700", "200"});
    auto pos = capture->pointer();
    ASSERT_TRUE(pos) << pos.error().text();
    EXPECT_EQ(pos->x, 700);  // desktop coordinates, also over another monitor
    EXPECT_EQ(pos->y, 200);
    EXPECT_TRUE(pos->on_screen);

    auto before = capture->cursor_image();
    ASSERT_TRUE(before) << before.error().text();
    // An 8 x 8 pointer: a red frame around blue, its last row transparent, hot spot (2, 3). It stays
    // the root's pointer while this client lives.
    const xcb_pixmap_t source = xcb_generate_id(m_x), mask = xcb_generate_id(m_x);
    const xcb_gcontext_t gc = xcb_generate_id(m_x);
    xcb_create_pixmap(m_x, 1, source, m_screen->root, 8, 8);
    xcb_create_pixmap(m_x, 1, mask, m_screen->root, 8, 8);
    std::uint32_t ink = 1;
    xcb_create_gc(m_x, gc, source, XCB_GC_FOREGROUND, &ink);
    const xcb_rectangle_t all{0, 0, 8, 8}, inner{1, 1, 6, 6}, last_row{0, 7, 8, 1};
    xcb_poly_fill_rectangle(m_x, source, gc, 1, &all);
    xcb_poly_fill_rectangle(m_x, mask, gc, 1, &all);
    ink = 0;
    xcb_change_gc(m_x, gc, XCB_GC_FOREGROUND, &ink);
    xcb_poly_fill_rectangle(m_x, source, gc, 1, &inner);
    xcb_poly_fill_rectangle(m_x, mask, gc, 1, &last_row);
    const xcb_cursor_t cursor = xcb_generate_id(m_x);
    xcb_create_cursor(m_x, cursor, source, mask, 0xffff, 0, 0, 0, 0, 0xffff, 2, 3);
    xcb_change_window_attributes(m_x, m_screen->root, XCB_CW_CURSOR, &cursor);
    xcb_flush(m_x);

    bool shape_changed = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!shape_changed && std::chrono::steady_clock::now() < deadline) {
        auto events = capture->wait(1s);
        ASSERT_TRUE(events) << events.error().text();
        shape_changed = events->cursor_shape;
    }
    ASSERT_TRUE(shape_changed);
    auto after = capture->cursor_image();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_NE(after->serial, before->serial);
    ASSERT_EQ(after->width, 8);
    ASSERT_EQ(after->height, 8);
    EXPECT_EQ(after->hot_x, 2);
    EXPECT_EQ(after->hot_y, 3);
    ASSERT_EQ(after->rgba.size(), 8u * 8u * 4u);
    auto rgba = [&](int x, int y) {
        const auto* p = after->rgba.data() + (y * 8 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(rgba(0, 0), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(rgba(3, 3), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(rgba(4, 7), (std::vector<int>{0, 0, 0, 0}));
    // Another capture of the same display knows the image by the same serial.
    auto other = open("right");
    ASSERT_TRUE(other);
    auto again = other->cursor_image();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serial, after->serial);
}

TEST_F(X11Capture, MonitorChangesMidCapture) {
    struct Case {
        const char* what;
        std::int16_t x;
        std::uint16_t w, h;  // 0: removed
        const char* code;    // "": the capture goes on, with the monitor as it is now
    } cases[] = {
        {"moved", 600, 640, 480, ""},
        {"resized", 640, 320, 240, ""},
        {"moved and grown", 560, 720, 480, ""},
        {"removed", 0, 0, 0, "monitor_gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_right(640, 640, 480);
        auto capture = open("right");
        ASSERT_TRUE(capture);
        set_right(c.x, c.w, c.h);
        if (*c.code) {
            EXPECT_EQ(end_code(*capture), c.code);
            continue;
        }
        // The change is reported as a new picture.
        bool picture = false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (capture->monitor().x != c.x || capture->monitor().w != c.w) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            auto events = capture->wait(1s);
            ASSERT_TRUE(events) << events.error().text();
            picture = picture || events->picture;
        }
        EXPECT_TRUE(picture);
        EXPECT_EQ(capture->monitor().h, c.h);
        auto grabbed = capture->grab();
        ASSERT_TRUE(grabbed) << grabbed.error().text();
        EXPECT_EQ(grabbed->width, c.w);
        EXPECT_EQ(grabbed->height, c.h);
        EXPECT_GE(grabbed->stride, std::size_t{c.w} * 4);
        EXPECT_EQ(grabbed->len, grabbed->stride * c.h);
    }
}

TEST_F(X11Capture, MonitorReachingPastTheScreenFailsOnlyItsPicture) {
    set_right(1000, 640, 480);  // 360 pixels past the 1280-pixel screen
    auto capture = open("right");
    ASSERT_TRUE(capture);
    auto picture = capture->grab();
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().code, "screen_capture_failed");
    auto left = open("left");  // the display and the process carry on
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->grab());
}

TEST_F(X11Capture, DisplayServerGoneEndsTheCapture) {
    auto capture = open("left");
    ASSERT_TRUE(capture);
    xcb_disconnect(m_x);
    m_x = nullptr;
    m_xvfb->stop();
    EXPECT_EQ(end_code(*capture), "display_gone");
    auto picture = capture->grab();
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().code, "display_gone");
    capture.reset();  // closing sends nothing to the dead connection
}

// A server that stops taking requests while the capture's connection still looks open: the request
// that can no longer be written ends the capture "display_gone", and the process carries on.
TEST_F(X11Capture, ARequestTheServerNoLongerTakesEndsTheCapture) {
    auto cutting = CuttingDisplay::start(m_display);
    ASSERT_TRUE(cutting);
    m_system = linux_screen_system(ScreenEnv{"x11", "", cutting->display()});
    auto capture = open("left");
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->grab());
    cutting->cut();
    auto picture = capture->grab();
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().code, "display_gone");
    EXPECT_EQ(capture->pointer().error().code, "display_gone");
    capture.reset();
    auto again = linux_screen_system(ScreenEnv{"x11", "", m_display})->monitors();
    EXPECT_TRUE(again && !again->empty()) << "the process and the display carry on";
}

// Xlib keeps the display's lock for the thread that met the broken connection: a capture that ends on
// its own thread and is closed on another must not wait for it, nor keep other displays from opening.
TEST_F(X11Capture, ACaptureEndedOnOneThreadClosesOnAnother) {
    std::shared_ptr<MonitorCapture> capture = open("left");
    ASSERT_TRUE(capture);
    xcb_disconnect(m_x);
    m_x = nullptr;
    ::kill(m_xvfb->pid(), SIGKILL);
    ASSERT_TRUE(m_xvfb->wait_exit(30s));
    std::string code;
    std::thread([&] { code = end_code(*capture); }).join();
    EXPECT_EQ(code, "display_gone");

    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([closed, c = std::move(capture)]() mutable {
        c.reset();
        closed->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the close waited on the dead display";

    // -noreset: the server would reset between the listing's connection and the capture's.
    auto xvfb = ChildProcess::spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    ASSERT_TRUE(xvfb);
    auto number = (*xvfb)->read_line(30s);
    ASSERT_TRUE(number) << number.error().code;
    auto other = linux_screen_system(ScreenEnv{"x11", "", ":" + *number});
    auto list = other->monitors();
    ASSERT_TRUE(list && !list->empty());
    auto next = other->open(list->front().id);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE((*next)->grab());
}

TEST(ScreenSession, NoCaptureWithoutAnXDisplay) {
    struct Case {
        ScreenEnv env;
        const char* code;
    } cases[] = {
        {{"wayland", "wayland-0", ":0"}, "wayland_no_screen_capture"},
        {{"x11", "wayland-1", ":0"}, "wayland_no_screen_capture"},
        {{"wayland", "", ""}, "wayland_no_screen_capture"},
        {{"x11", "", ""}, "no_display"},
        {{"", "", ":9999"}, "no_display"},
    };
    for (const auto& c : cases) {
        auto system = linux_screen_system(c.env);
        auto check = system->check();
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().code, c.code);
        auto list = system->monitors();
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().code, c.code);
        auto capture = system->open("MON-3588ee");
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().code, c.code);
    }
}

}  // namespace x11_capture_test
}  // namespace velorn::platform::screen
