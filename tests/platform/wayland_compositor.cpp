#include "tests/platform/wayland_compositor.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velorn::test {
namespace wayland_compositor {

// xdg_wm_base as GTK binds it; it never makes a surface a window here, so the objects its requests
// would make have no requests of their own.
const wl_interface xdg_positioner_stub = {"xdg_positioner", 1, 0, nullptr, 0, nullptr};
const wl_interface xdg_surface_stub = {"xdg_surface", 1, 0, nullptr, 0, nullptr};
const wl_interface* xdg_types[] = {nullptr, &xdg_positioner_stub, &xdg_surface_stub, &wl_surface_interface};
const wl_message xdg_wm_base_requests[] = {
    {"destroy", "", xdg_types},
    {"create_positioner", "n", xdg_types + 1},
    {"get_xdg_surface", "no", xdg_types + 2},
    {"pong", "u", xdg_types},
};
const wl_message xdg_wm_base_events[] = {{"ping", "u", xdg_types}};
const wl_interface xdg_wm_base_iface = {"xdg_wm_base", 1, 4, xdg_wm_base_requests, 1, xdg_wm_base_events};

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

struct XdgWmBaseImpl {
    void (*destroy)(wl_client*, wl_resource*);
    void (*create_positioner)(wl_client*, wl_resource*, uint32_t);
    void (*get_xdg_surface)(wl_client*, wl_resource*, uint32_t, wl_resource*);
    void (*pong)(wl_client*, wl_resource*, uint32_t);
};
const XdgWmBaseImpl xdg_wm_base_impl = {
    destroy_resource,
    [](wl_client* client, wl_resource*, uint32_t id) { wl_resource_create(client, &xdg_positioner_stub, 1, id); },
    [](wl_client* client, wl_resource*, uint32_t id, wl_resource*) { wl_resource_create(client, &xdg_surface_stub, 1, id); },
    [](wl_client*, wl_resource*, uint32_t) {},
};

const struct wl_region_interface region_impl = {
    destroy_resource,
    [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
};

const struct wl_surface_interface surface_impl = {
    destroy_resource,
    [](wl_client*, wl_resource*, wl_resource*, int32_t, int32_t) {},
    [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    [](wl_client* client, wl_resource*, uint32_t id) { wl_resource_create(client, &wl_callback_interface, 1, id); },
    [](wl_client*, wl_resource*, wl_resource*) {},
    [](wl_client*, wl_resource*, wl_resource*) {},
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*, int32_t) {},
    [](wl_client*, wl_resource*, int32_t) {},
    [](wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {},
    [](wl_client*, wl_resource*, int32_t, int32_t) {},
};

const struct wl_compositor_interface compositor_impl = {
    [](wl_client* client, wl_resource* r, uint32_t id) {
        auto* surface = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(r), id);
        wl_resource_set_implementation(surface, &surface_impl, nullptr, nullptr);
    },
    [](wl_client* client, wl_resource*, uint32_t id) {
        auto* region = wl_resource_create(client, &wl_region_interface, 1, id);
        wl_resource_set_implementation(region, &region_impl, nullptr, nullptr);
    },
};

const struct wl_seat_interface seat_impl = {
    [](wl_client*, wl_resource*, uint32_t) {},
    [](wl_client*, wl_resource*, uint32_t) {},
    [](wl_client*, wl_resource*, uint32_t) {},
    destroy_resource,
};

const struct wl_data_offer_interface offer_impl = {
    [](wl_client*, wl_resource*, uint32_t, const char*) {},
    [](wl_client*, wl_resource* r, const char* type, int32_t fd) {
        static_cast<TestCompositor*>(wl_resource_get_user_data(r))->serve(type ? type : "", fd);
    },
    destroy_resource,
    [](wl_client*, wl_resource*) {},
    [](wl_client*, wl_resource*, uint32_t, uint32_t) {},
};

const struct wl_data_source_interface source_impl = {
    [](wl_client*, wl_resource*, const char*) {},
    destroy_resource,
    [](wl_client*, wl_resource*, uint32_t) {},
};

const struct wl_data_device_interface device_impl = {
    [](wl_client*, wl_resource*, wl_resource*, wl_resource*, wl_resource*, uint32_t) {},
    [](wl_client*, wl_resource*, wl_resource*, uint32_t) {},
    destroy_resource,
};

void forget_device(wl_resource* device) {
    static_cast<TestCompositor*>(wl_resource_get_user_data(device))->forget_device(device);
}

const struct wl_data_device_manager_interface manager_impl = {
    [](wl_client* client, wl_resource* r, uint32_t id) {
        auto* source = wl_resource_create(client, &wl_data_source_interface, wl_resource_get_version(r), id);
        wl_resource_set_implementation(source, &source_impl, nullptr, nullptr);
    },
    [](wl_client* client, wl_resource* r, uint32_t id, wl_resource*) {
        auto* compositor = static_cast<TestCompositor*>(wl_resource_get_user_data(r));
        auto* device = wl_resource_create(client, &wl_data_device_interface, wl_resource_get_version(r), id);
        wl_resource_set_implementation(device, &device_impl, compositor, forget_device);
        compositor->add_device(device);
    },
};

template <class Impl>
void bind_global(wl_client* client, const wl_interface* iface, const Impl* impl, void* data, uint32_t version,
                 uint32_t id, wl_resource** made = nullptr) {
    auto* resource = wl_resource_create(client, iface, static_cast<int>(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, impl, data, nullptr);
    if (made) *made = resource;
}

}  // namespace wayland_compositor

std::unique_ptr<TestCompositor> TestCompositor::start(const std::filesystem::path& dir,
                                                      std::map<std::string, std::size_t> offered, Tell tell,
                                                      std::chrono::milliseconds gap) {
    using namespace wayland_compositor;
    std::unique_ptr<TestCompositor> self(new TestCompositor());
    self->m_offered = std::move(offered);
    self->m_tell = tell;
    self->m_gap = gap;
    self->m_display = wl_display_create();
    if (!self->m_display) return nullptr;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "wayland-0").string();
    if (listener < 0 || path.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        wl_display_add_socket_fd(self->m_display, listener) != 0) {
        ::close(listener);
        return nullptr;
    }
    wl_display_init_shm(self->m_display);
    void* data = self.get();
    wl_global_create(self->m_display, &wl_compositor_interface, 4, data,
                     [](wl_client* c, void* d, uint32_t v, uint32_t id) {
                         bind_global(c, &wl_compositor_interface, &compositor_impl, d, v, id);
                     });
    wl_global_create(self->m_display, &wl_seat_interface, 5, data, [](wl_client* c, void* d, uint32_t v, uint32_t id) {
        wl_resource* seat = nullptr;
        bind_global(c, &wl_seat_interface, &seat_impl, d, v, id, &seat);
        if (!seat) return;
        wl_seat_send_capabilities(seat, 0);
        if (v >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(seat, "seat0");
    });
    wl_global_create(self->m_display, &wl_data_device_manager_interface, 3, data,
                     [](wl_client* c, void* d, uint32_t v, uint32_t id) {
                         bind_global(c, &wl_data_device_manager_interface, &manager_impl, d, v, id);
                     });
    wl_global_create(self->m_display, &xdg_wm_base_iface, 1, data, [](wl_client* c, void* d, uint32_t v, uint32_t id) {
        bind_global(c, &xdg_wm_base_iface, &xdg_wm_base_impl, d, v, id);
    });
    self->m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wl_event_loop_add_fd(
        wl_display_get_event_loop(self->m_display), self->m_wake, WL_EVENT_READABLE,
        [](int fd, uint32_t, void* compositor) {
            std::uint64_t count = 0;
            (void)!::read(fd, &count, sizeof count);
            static_cast<TestCompositor*>(compositor)->focus_now();
            return 0;
        },
        data);
    self->m_loop = std::thread([display = self->m_display] { wl_display_run(display); });
    return self;
}

TestCompositor::~TestCompositor() {
    if (m_loop.joinable()) {
        wl_display_terminate(m_display);
        m_loop.join();
    }
    std::vector<std::thread> writers;
    {
        std::lock_guard lock(m_mutex);
        writers.swap(m_writers);
    }
    for (auto& writer : writers) writer.join();
    if (m_display) wl_display_destroy(m_display);
    if (m_wake >= 0) ::close(m_wake);
}

void TestCompositor::focus() {
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_focus_sent; });
}

void TestCompositor::focus_now() {
    m_focused = true;
    for (wl_resource* device : m_devices) offer_to(device);
    // The loop sends what is queued to its clients before it waits again.
    std::lock_guard lock(m_mutex);
    m_focus_sent = true;
    m_changed.notify_all();
}

void TestCompositor::add_device(wl_resource* device) {
    m_devices.push_back(device);
    if (m_focused) offer_to(device);
}

void TestCompositor::forget_device(wl_resource* device) { std::erase(m_devices, device); }

void TestCompositor::offer_to(wl_resource* device) {
    if (m_tell == Tell::first_device) {
        auto first = std::find_if(m_devices.begin(), m_devices.end(), [&](wl_resource* d) {
            return wl_resource_get_client(d) == wl_resource_get_client(device);
        });
        if (*first != device) return;
    }
    auto* offer = wl_resource_create(wl_resource_get_client(device), &wl_data_offer_interface,
                                     wl_resource_get_version(device), 0);
    wl_resource_set_implementation(offer, &wayland_compositor::offer_impl, this, nullptr);
    wl_data_device_send_data_offer(device, offer);
    for (const auto& [type, size] : m_offered) wl_data_offer_send_offer(offer, type.c_str());
    wl_data_device_send_selection(device, offer);
}

void TestCompositor::serve(std::string type, int fd) {
    auto offered = m_offered.find(type);
    const std::size_t size = offered == m_offered.end() ? 0 : offered->second;
    std::lock_guard lock(m_mutex);
    m_writers.emplace_back([this, type = std::move(type), fd, size] {
        // A reader that goes makes the write fail with EPIPE, not end the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const std::string block(64 * 1024, 'v');
        Served served;
        while (served.written < size) {
            // The owner's pace, not a wait for the reader.
            if (served.written > 0 && m_gap.count() > 0) std::this_thread::sleep_for(m_gap);
            const ssize_t n = ::write(fd, block.data(), std::min(block.size(), size - served.written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                served.cut = true;
                break;
            }
            served.written += static_cast<std::size_t>(n);
        }
        ::close(fd);
        std::lock_guard done(m_mutex);
        m_served.emplace(type, served);
        m_changed.notify_all();
    });
}

std::optional<TestCompositor::Served> TestCompositor::served(const std::string& type, std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, limit, [&] { return m_served.contains(type); })) return std::nullopt;
    return m_served.at(type);
}

}  // namespace velorn::test
