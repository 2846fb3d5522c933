#include "platform/linux/screen/x11_monitor_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/linux/screen/x11_connection.hpp"
#include "platform/linux/screen/x11_extensions.hpp"
#include "platform/linux/screen/x11_monitors.hpp"

namespace velorn::platform::screen {
namespace {

constexpr std::chrono::seconds k_monitor_check{1};

std::uint8_t unpremultiply(unsigned long channel, unsigned alpha) {
    if (alpha == 0) return 0;
    return static_cast<std::uint8_t>(std::min<unsigned long>(255, (channel * 255 + alpha / 2) / alpha));
}

class X11MonitorCapture final : public MonitorCapture {
public:
    X11MonitorCapture(std::unique_ptr<X11Connection> conn, X11ScreenExtensions ext, CaptureMonitor monitor, int wake_fd)
        : m_conn(std::move(conn)), m_ext(ext), m_monitor(std::move(monitor)), m_wake(wake_fd) {}

    ~X11MonitorCapture() override {
        X11PipeQuiet quiet;
        Display* d = m_conn->display();
        const bool alive = m_conn->alive();
        release_image();
        if (alive) {
            if (m_damage) XDamageDestroy(d, m_damage);
            if (m_region) XFixesDestroyRegion(d, m_region);
            XSync(d, False);
        }
        ::close(m_wake);
    }

    Result<void> start() {
        Display* d = m_conn->display();
        const int screen = DefaultScreen(d);
        VL_TRY(make_image(DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen))));
        m_region = XFixesCreateRegion(d, nullptr, 0);
        const int err = m_conn->checked([&] {
            m_damage = XDamageCreate(d, m_conn->root(), XDamageReportNonEmpty);
            XFixesSelectCursorInput(d, m_conn->root(), XFixesDisplayCursorNotifyMask);
            XRRSelectInput(d, m_conn->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        });
        if (err) return fail("screen_capture_failed", "change notifications: X error " + std::to_string(err));
        return {};
    }

    Result<CaptureEvents> wait(std::chrono::milliseconds timeout) override {
        X11PipeQuiet quiet;
        Display* d = m_conn->display();
        if (!m_conn->alive()) return fail("display_gone");
        if (!XPending(d)) {
            // Woken in time for the next look at the monitor list.
            const auto until_check = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_checked_at + k_monitor_check - std::chrono::steady_clock::now());
            const auto wait_ms = std::clamp<std::int64_t>(std::min(timeout, until_check).count(), 0, 60'000);
            pollfd fds[2] = {{m_conn->fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(wait_ms));
            if (n > 0 && (fds[1].revents & POLLIN)) {
                eventfd_t drained;
                (void)::eventfd_read(m_wake, &drained);
            }
            if (!m_conn->alive()) return fail("display_gone");
        }
        CaptureEvents out;
        bool damaged = false, screen_changed = false;
        while (m_conn->alive() && XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == m_ext.damage_event + XDamageNotify) {
                damaged = true;
            } else if (e.type == m_ext.fixes_event + XFixesCursorNotify) {
                out.cursor_shape = true;
            } else if (e.type == m_ext.randr_event + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&e);
                screen_changed = true;
            } else if (e.type == m_ext.randr_event + RRNotify) {
                screen_changed = true;
            }
        }
        if (!m_conn->alive()) return fail("display_gone");
        if (damaged) out.picture = take_damage();
        // RandR reports mode and output changes, but monitors set or removed by a client change
        // without any event: the list is also looked at every second.
        if (screen_changed || std::chrono::steady_clock::now() >= m_checked_at + k_monitor_check)
            if (VL_TRY(follow_monitor())) out.picture = true;
        return out;
    }

    Result<BgraPicture> grab() override {
        X11PipeQuiet quiet;
        if (!m_conn->alive()) return fail("display_gone");
        Display* d = m_conn->display();
        Bool ok = False;
        const int err = m_conn->checked([&] { ok = XShmGetImage(d, m_conn->root(), m_image, m_monitor.x, m_monitor.y, AllPlanes); });
        if (!m_conn->alive()) return fail("display_gone");
        if (err || !ok) {
            // Most often the screen changed under the monitor before its notification arrived.
            VL_TRY(follow_monitor());
            return fail("screen_capture_failed", "XShmGetImage: X error " + std::to_string(err));
        }
        return BgraPicture{reinterpret_cast<const std::uint8_t*>(m_image->data),
                           static_cast<std::size_t>(m_image->bytes_per_line) * static_cast<std::size_t>(m_image->height),
                           static_cast<std::size_t>(m_image->bytes_per_line), static_cast<std::uint32_t>(m_image->width),
                           static_cast<std::uint32_t>(m_image->height)};
    }

    Result<CursorImage> cursor_image() override {
        X11PipeQuiet quiet;
        if (!m_conn->alive()) return fail("display_gone");
        XFixesCursorImage* raw = nullptr;
        const int err = m_conn->checked([&] { raw = XFixesGetCursorImage(m_conn->display()); });
        if (!raw) return m_conn->alive() ? fail("screen_capture_failed", "cursor image: X error " + std::to_string(err)) : fail("display_gone");
        CursorImage out;
        out.serial = static_cast<std::uint32_t>(raw->cursor_serial);
        out.width = static_cast<std::uint16_t>(std::min<unsigned>(raw->width, 0xffff));
        out.height = static_cast<std::uint16_t>(std::min<unsigned>(raw->height, 0xffff));
        out.hot_x = static_cast<std::uint16_t>(std::min<unsigned>(raw->xhot, out.width ? out.width - 1u : 0u));
        out.hot_y = static_cast<std::uint16_t>(std::min<unsigned>(raw->yhot, out.height ? out.height - 1u : 0u));
        const std::size_t count = std::size_t{out.width} * out.height;
        out.rgba.resize(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            // One premultiplied ARGB pixel in the low 32 bits of each long (the rest may be sign bits).
            const unsigned long p = raw->pixels[i];
            const unsigned a = (p >> 24) & 0xff;
            out.rgba[i * 4 + 0] = unpremultiply((p >> 16) & 0xff, a);
            out.rgba[i * 4 + 1] = unpremultiply((p >> 8) & 0xff, a);
            out.rgba[i * 4 + 2] = unpremultiply(p & 0xff, a);
            out.rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
        }
        XFree(raw);
        return out;
    }

    Result<PointerPosition> pointer() override {
        X11PipeQuiet quiet;
        if (!m_conn->alive()) return fail("display_gone");
        Window root_ret = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        const Bool same = XQueryPointer(m_conn->display(), m_conn->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
        if (!m_conn->alive()) return fail("display_gone");
        return PointerPosition{rx, ry, same == True};
    }

    CaptureMonitor monitor() const override { return m_monitor; }

    void wake() override { (void)::eventfd_write(m_wake, 1); }

private:
    // The shared image and its segment (the pixels are the segment; XDestroyImage frees the structure).
    void release_image() {
        Display* d = m_conn->display();
        if (m_image) {
            if (m_conn->alive() && m_attached) XShmDetach(d, &m_shm);
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        m_attached = false;
        if (m_shm.shmaddr && m_shm.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(m_shm.shmaddr);
        m_shm = XShmSegmentInfo{};
    }

    Result<void> make_image(Visual* visual, unsigned depth) {
        Display* d = m_conn->display();
        m_image = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &m_shm, static_cast<unsigned>(m_monitor.w),
                                  static_cast<unsigned>(m_monitor.h));
        if (!m_image) return fail("screen_capture_failed", "XShmCreateImage");
        // Only 32-bit little-endian B, G, R, X pixels are handed on.
        if (m_image->bits_per_pixel != 32 || m_image->byte_order != LSBFirst || m_image->red_mask != 0xff0000 ||
            m_image->green_mask != 0xff00 || m_image->blue_mask != 0xff)
            return fail("screen_capture_failed", "desktop format " + std::to_string(m_image->bits_per_pixel) + " bpp");
        const std::size_t bytes = static_cast<std::size_t>(m_image->bytes_per_line) * static_cast<std::size_t>(m_image->height);
        m_shm.shmid = ::shmget(IPC_PRIVATE, std::max<std::size_t>(bytes, 1), IPC_CREAT | 0600);
        if (m_shm.shmid < 0) return fail(Error::from_errno(errno));
        m_shm.shmaddr = m_image->data = static_cast<char*>(::shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        if (m_shm.shmaddr == reinterpret_cast<char*>(-1)) {
            const int e = errno;
            ::shmctl(m_shm.shmid, IPC_RMID, nullptr);
            m_image->data = nullptr;
            return fail(Error::from_errno(e));
        }
        Status attached = False;
        const int err = m_conn->checked([&] { attached = XShmAttach(d, &m_shm); });
        // Removed now: the segment goes away with the last of this process and the server to detach.
        ::shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (err || !attached) return fail("screen_capture_failed", "XShmAttach (a display on another machine?)");
        m_attached = true;
        return {};
    }

    // Whether the monitor's area was drawn on since the last call; clears what was drawn.
    bool take_damage() {
        Display* d = m_conn->display();
        XDamageSubtract(d, m_damage, None, m_region);
        int count = 0;
        XRectangle bounds;
        XRectangle* rects = XFixesFetchRegionAndBounds(d, m_region, &count, &bounds);
        bool hit = false;
        for (int i = 0; i < count && !hit; ++i) {
            const auto& r = rects[i];
            hit = r.x < m_monitor.x + m_monitor.w && m_monitor.x < r.x + r.width && r.y < m_monitor.y + m_monitor.h &&
                  m_monitor.y < r.y + r.height;
        }
        if (rects) XFree(rects);
        return hit;
    }

    // After a screen change: the same monitor by id. True when it moved or changed its size (a new
    // picture to take); a new size gets a shared image of that size, and the capture goes on in it.
    Result<bool> follow_monitor() {
        m_checked_at = std::chrono::steady_clock::now();
        const auto list = x11_list_monitors(m_conn->display());
        if (!m_conn->alive()) return fail("display_gone");
        auto it = std::find_if(list.begin(), list.end(), [&](const CaptureMonitor& m) { return m.id == m_monitor.id; });
        if (it == list.end() || it->w < 1 || it->h < 1) return fail("monitor_gone", m_monitor.id);
        const bool resized = it->w != m_monitor.w || it->h != m_monitor.h;
        const bool moved = it->x != m_monitor.x || it->y != m_monitor.y;
        m_monitor = *it;
        if (resized) {
            release_image();
            Display* d = m_conn->display();
            const int screen = DefaultScreen(d);
            if (auto made = make_image(DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen))); !made) {
                return fail(made.error().code, "resizing to " + std::to_string(m_monitor.w) + "x" +
                                                   std::to_string(m_monitor.h) + ": " + made.error().text());
            }
        }
        return moved || resized;
    }

    std::unique_ptr<X11Connection> m_conn;
    X11ScreenExtensions m_ext;
    CaptureMonitor m_monitor;
    int m_wake;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_shm{};
    bool m_attached = false;
    Damage m_damage = 0;
    XserverRegion m_region = 0;
    std::chrono::steady_clock::time_point m_checked_at = std::chrono::steady_clock::now();
};

}  // namespace

Result<std::unique_ptr<MonitorCapture>> x11_monitor_capture_open(const std::string& display_name,
                                                                 const std::string& monitor_id) {
    X11PipeQuiet quiet;
    auto conn = VL_TRY(X11Connection::open(display_name));
    const auto ext = VL_TRY(x11_screen_extensions(conn->display()));
    const auto list = x11_list_monitors(conn->display());
    auto it = std::find_if(list.begin(), list.end(), [&](const CaptureMonitor& m) { return m.id == monitor_id; });
    if (it == list.end()) return fail("monitor_gone", monitor_id);
    if (it->w < 1 || it->h < 1) return fail("screen_capture_failed", "empty monitor " + monitor_id);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(Error::from_errno(errno));
    auto capture = std::make_unique<X11MonitorCapture>(std::move(conn), ext, *it, wake);
    VL_TRY(capture->start());
    return capture;
}

}  // namespace velorn::platform::screen
