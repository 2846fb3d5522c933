#include "platform/linux/clipboard/wayland_selection_read.hpp"

#include <fcntl.h>
#include <gdk/gdkwayland.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/src/base/thread.hpp"
#include "platform/include/clipboard.hpp"
#include "platform/linux/clipboard/clipboard_bounds.hpp"
#include "platform/linux/worker_queue.hpp"

namespace velorn::platform {
namespace {

using WaylandClock = std::chrono::steady_clock;

struct WaylandRequest {
    bool text = false;
    std::string target;
    std::size_t limit = 0;
    unsigned timeout_ms = 0;
    SelectionDone done;
};

auto wayland_no_data_device() { return fail("unavailable", "clipboard: the compositor offers no data device"); }

using Answer = Result<std::optional<std::string>>;

// The text forms, in the order they are asked for.
constexpr std::array<std::string_view, 4> k_wayland_text_forms = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                          "STRING"};

}  // namespace

struct WaylandSelectionReader::State : WorkerQueue<WaylandRequest> {
    explicit State(std::chrono::milliseconds whole) : whole(whole) {}
    const std::chrono::milliseconds whole;
};

namespace {

// The reader's thread: its objects on GTK's connection, on an event queue of their own, and the reads
// running.
class WaylandWorker {
public:
    WaylandWorker(WaylandSelectionReader::State& state, wl_display* display, wl_seat* seat)
        : m_state(state), m_display(display), m_seat(seat) {}

    void run() {
        set_up();
        for (;;) {
            std::deque<WaylandRequest> asked;
            const bool closing = m_state.take(asked);
            if (closing) {
                const Answer closed = std::unexpected(clipboard_reader_closed());
                for (auto& request : asked) answer_on_gtk(std::move(request.done), closed);
                while (!m_reads.empty()) finish(m_reads.begin(), closed);
                tear_down();
                return;
            }
            for (auto& request : asked) start(std::move(request));
            expire();
            wait();
        }
    }

private:
    // A read: waits for its sync (all the compositor said before is known), then receives the forms
    // the offer has, one after the other.
    struct Read {
        bool text = false;
        std::string target;
        std::size_t limit = 0;
        ClipboardReadDeadline deadline;
        bool sending = false;  // the owner has sent bytes of this read
        SelectionDone done;
        wl_callback* sync = nullptr;
        std::vector<std::string> forms;
        std::size_t form = 0;
        int fd = -1;
        std::string data;
    };
    using Reads = std::list<Read>;

    enum class Setup { registering, ready, failed };

    void set_up() {
        m_queue = wl_display_create_queue(m_display);
        m_wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(m_display));
        if (!m_queue || !m_wrapper || !m_seat) {
            m_setup = Setup::failed;
            m_broken = true;
            return;
        }
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(m_wrapper), m_queue);
        m_registry = wl_display_get_registry(m_wrapper);
        wl_registry_add_listener(m_registry, &k_registry_listener, this);
        // Every global has been told once this is done.
        m_registered = wl_display_sync(m_wrapper);
        wl_callback_add_listener(m_registered, &k_registered_listener, this);
        wl_display_flush(m_display);
    }

    void tear_down() {
        for (auto& [offer, types] : m_offers) wl_data_offer_destroy(offer);
        m_offers.clear();
        if (m_registered) wl_callback_destroy(m_registered);
        if (m_device) {
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(m_device)) >= WL_DATA_DEVICE_RELEASE_SINCE_VERSION)
                wl_data_device_release(m_device);
            else
                wl_data_device_destroy(m_device);
        }
        if (m_manager) wl_data_device_manager_destroy(m_manager);
        if (m_registry) wl_registry_destroy(m_registry);
        if (m_wrapper) wl_proxy_wrapper_destroy(m_wrapper);
        if (m_display) wl_display_flush(m_display);
        if (m_queue) wl_event_queue_destroy(m_queue);
    }

    void start(WaylandRequest request) {
        if (m_setup == Setup::failed) {
            answer_on_gtk(std::move(request.done), wayland_no_data_device());
            return;
        }
        Read read;
        read.text = request.text;
        read.target = std::move(request.target);
        read.limit = request.limit;
        read.deadline = ClipboardReadDeadline(std::chrono::milliseconds(request.timeout_ms), m_state.whole);
        read.done = std::move(request.done);
        m_reads.push_back(std::move(read));
        if (m_setup == Setup::ready) ask_sync(std::prev(m_reads.end()));
    }

    void ask_sync(Reads::iterator read) {
        read->sync = wl_display_sync(m_wrapper);
        wl_callback_add_listener(read->sync, &k_synced_listener, this);
        wl_display_flush(m_display);
    }

    void on_registered() {
        wl_callback_destroy(m_registered);
        m_registered = nullptr;
        if (!m_manager) {
            m_setup = Setup::failed;
            while (!m_reads.empty()) finish(m_reads.begin(), wayland_no_data_device());
            return;
        }
        m_device = wl_data_device_manager_get_data_device(m_manager, m_seat);
        wl_data_device_add_listener(m_device, &k_device_listener, this);
        m_setup = Setup::ready;
        for (auto it = m_reads.begin(); it != m_reads.end(); ++it) ask_sync(it);
    }

    void on_synced(wl_callback* callback) {
        auto read = std::find_if(m_reads.begin(), m_reads.end(), [&](const Read& r) { return r.sync == callback; });
        wl_callback_destroy(callback);
        if (read == m_reads.end()) return;
        read->sync = nullptr;
        if (!m_told) {
            finish(read, fail(std::string(k_wayland_not_told), "clipboard: the compositor told the reader of no clipboard"));
            return;
        }
        const auto offered = m_selection ? m_offers.find(m_selection) : m_offers.end();
        if (offered != m_offers.end()) {
            const auto& types = offered->second;
            auto has = [&](std::string_view type) { return std::find(types.begin(), types.end(), type) != types.end(); };
            if (read->text) {
                for (auto form : k_wayland_text_forms)
                    if (has(form)) read->forms.emplace_back(form);
            } else if (has(read->target)) {
                read->forms.push_back(read->target);
            }
        }
        next_form(read);
    }

    // Receives the read's next form; none once there is none left.
    void next_form(Reads::iterator read) {
        while (read->form < read->forms.size()) {
            int fds[2] = {-1, -1};
            // The owner's end blocks, as owners expect; only the reader's does not.
            if (m_selection && ::pipe2(fds, O_CLOEXEC) == 0 && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0) {
                wl_data_offer_receive(m_selection, read->forms[read->form].c_str(), fds[1]);
                ::close(fds[1]);
                wl_display_flush(m_display);
                read->fd = fds[0];
                read->data.clear();
                read->sending = false;
                read->deadline.progressed();
                return;
            }
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
            ++read->form;
        }
        finish(read, std::optional<std::string>());
    }

    // Takes what the owner has written; at its end, the answer (text moves on to its next form when
    // the bytes do not decode).
    void on_readable(Reads::iterator read) {
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t n = ::read(read->fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n > 0) {
                if (auto room = clipboard_read_room(read->data.size(), static_cast<std::size_t>(n), read->limit); !room) {
                    finish(read, std::unexpected(room.error()));
                    return;
                }
                read->data.append(buffer.data(), static_cast<std::size_t>(n));
                read->sending = true;
                read->deadline.progressed();
                continue;
            }
            ::close(read->fd);
            read->fd = -1;
            if (n < 0 || !read->text) {
                if (n < 0) read->data.clear();
                finish(read, n < 0 ? std::optional<std::string>() : std::optional<std::string>(std::move(read->data)));
                return;
            }
            const std::string_view form = read->forms[read->form];
            auto text = form == "STRING" ? selection_latin1_text(std::move(read->data))
                                         : selection_utf8_text(std::move(read->data));
            if (text) {
                finish(read, std::move(text));
                return;
            }
            ++read->form;
            next_form(read);
            return;
        }
    }

    void finish(Reads::iterator read, Result<std::optional<std::string>> answer) {
        if (read->fd >= 0) ::close(read->fd);  // the owner's writes fail from here on
        if (read->sync) wl_callback_destroy(read->sync);
        SelectionDone done = std::move(read->done);
        m_reads.erase(read);
        answer_on_gtk(std::move(done), std::move(answer));
    }

    void expire() {
        const auto now = WaylandClock::now();
        for (auto it = m_reads.begin(); it != m_reads.end();) {
            auto next = std::next(it);
            // An owner that never sent leaves the clipboard empty; one that stopped midway cuts it.
            if (it->deadline.at() <= now)
                finish(it, it->sending ? Answer(std::unexpected(clipboard_read_cut()))
                                       : Answer(std::optional<std::string>()));
            it = next;
        }
    }

    // Until the compositor or an owner sends something, a read is asked for or closed, or the next
    // deadline. The compositor's events are read as every reader of GTK's connection must: prepared,
    // then read or given up.
    void wait() {
        bool prepared = false;
        while (!m_broken && !prepared) {
            if (wl_display_prepare_read_queue(m_display, m_queue) == 0)
                prepared = true;
            else if (wl_display_dispatch_queue_pending(m_display, m_queue) < 0)
                m_broken = true;
        }
        if (prepared) wl_display_flush(m_display);
        if (m_broken) {
            m_setup = Setup::failed;
            while (!m_reads.empty()) finish(m_reads.begin(), wayland_no_data_device());
        }
        const int timeout = clipboard_poll_timeout(m_reads, [](const Read& read) { return read.deadline; });
        std::vector<pollfd> fds{{m_state.wake_fd(), POLLIN, 0}, {prepared ? wl_display_get_fd(m_display) : -1, POLLIN, 0}};
        for (const auto& read : m_reads) fds.push_back({read.fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (prepared) {
            if (ready > 0 && (fds[1].revents & POLLIN)) {
                if (wl_display_read_events(m_display) < 0) m_broken = true;
            } else {
                wl_display_cancel_read(m_display);
            }
        }
        if (fds[0].revents & POLLIN) {
            m_state.drain_wake();
        }
        // The pipes first: the events dispatched below may end reads and make new pipes.
        std::vector<int> readable;
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].fd >= 0 && fds[i].revents) readable.push_back(fds[i].fd);
        for (int fd : readable) {
            auto read = std::find_if(m_reads.begin(), m_reads.end(), [&](const Read& r) { return r.fd == fd; });
            if (read != m_reads.end()) on_readable(read);
        }
        if (!m_broken && wl_display_dispatch_queue_pending(m_display, m_queue) < 0) m_broken = true;
    }

    void forget_offer(wl_data_offer* offer) {
        if (!offer || offer == m_selection || offer == m_dnd) return;
        if (m_offers.erase(offer)) wl_data_offer_destroy(offer);
    }

    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* self = static_cast<WaylandWorker*>(data);
        if (self->m_manager || std::strcmp(interface, wl_data_device_manager_interface.name) != 0) return;
        self->m_manager = static_cast<wl_data_device_manager*>(
            wl_registry_bind(registry, name, &wl_data_device_manager_interface, std::min<uint32_t>(version, 3)));
    }

    static void on_offer_type(void* data, wl_data_offer* offer, const char* type) {
        auto* self = static_cast<WaylandWorker*>(data);
        auto found = self->m_offers.find(offer);
        // Past the bounds a list is not kept further: the types asked for are among the first.
        if (found == self->m_offers.end() || !type || found->second.size() >= k_clipboard_max_targets ||
            std::strlen(type) > k_clipboard_max_target_name)
            return;
        found->second.emplace_back(type);
    }

    static void on_data_offer(void* data, wl_data_device*, wl_data_offer* offer) {
        auto* self = static_cast<WaylandWorker*>(data);
        self->m_offers.emplace(offer, std::vector<std::string>());
        wl_data_offer_add_listener(offer, &k_offer_listener, self);
    }

    static void on_enter(void* data, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t,
                         wl_data_offer* offer) {
        auto* self = static_cast<WaylandWorker*>(data);
        wl_data_offer* previous = std::exchange(self->m_dnd, offer);
        self->forget_offer(previous);
    }

    static void on_leave(void* data, wl_data_device*) {
        auto* self = static_cast<WaylandWorker*>(data);
        self->forget_offer(std::exchange(self->m_dnd, nullptr));
    }

    static void on_selection(void* data, wl_data_device*, wl_data_offer* offer) {
        auto* self = static_cast<WaylandWorker*>(data);
        self->m_told = true;
        wl_data_offer* previous = std::exchange(self->m_selection, offer);
        if (previous != offer) self->forget_offer(previous);
    }

    static constexpr wl_registry_listener k_registry_listener = {on_global,
                                                                 [](void*, wl_registry*, uint32_t) {}};
    static constexpr wl_callback_listener k_registered_listener = {
        [](void* data, wl_callback*, uint32_t) { static_cast<WaylandWorker*>(data)->on_registered(); }};
    static constexpr wl_callback_listener k_synced_listener = {
        [](void* data, wl_callback* callback, uint32_t) { static_cast<WaylandWorker*>(data)->on_synced(callback); }};
    static constexpr wl_data_offer_listener k_offer_listener = {on_offer_type,
                                                                [](void*, wl_data_offer*, uint32_t) {},
                                                                [](void*, wl_data_offer*, uint32_t) {}};
    static constexpr wl_data_device_listener k_device_listener = {
        on_data_offer,
        on_enter,
        on_leave,
        [](void*, wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t) {},
        [](void*, wl_data_device*) {},
        on_selection,
    };

    WaylandSelectionReader::State& m_state;
    wl_display* m_display;
    wl_seat* m_seat;
    wl_event_queue* m_queue = nullptr;
    wl_display* m_wrapper = nullptr;  // the display on the reader's queue
    wl_registry* m_registry = nullptr;
    wl_callback* m_registered = nullptr;
    wl_data_device_manager* m_manager = nullptr;
    wl_data_device* m_device = nullptr;
    Setup m_setup = Setup::registering;
    bool m_broken = false;  // the connection failed
    std::map<wl_data_offer*, std::vector<std::string>> m_offers;  // the offers told of, with their types
    wl_data_offer* m_selection = nullptr;
    bool m_told = false;  // a selection (or none) has been told
    wl_data_offer* m_dnd = nullptr;
    Reads m_reads;
};

void submit_wayland(const std::shared_ptr<WaylandSelectionReader::State>& state, GdkDisplay* display,
                    WaylandRequest request) {
    auto queued = state->push(request, [&] {
        wl_display* wl = gdk_wayland_display_get_wl_display(display);
        GdkSeat* gdk_seat = gdk_display_get_default_seat(display);
        wl_seat* seat = gdk_seat ? gdk_wayland_seat_get_wl_seat(gdk_seat) : nullptr;
        return NamedThread::spawn("velorn-clip-wl", [state, wl, seat] { WaylandWorker(*state, wl, seat).run(); });
    });
    if (!queued) answer_on_gtk(std::move(request.done), fail("unavailable", "clipboard: " + queued.error().text()));
    else if (!*queued) answer_on_gtk(std::move(request.done), Answer(std::unexpected(clipboard_reader_closed())));
}

}  // namespace

bool wayland_selection_display(GdkDisplay* display) { return display && GDK_IS_WAYLAND_DISPLAY(display); }

WaylandSelectionReader::WaylandSelectionReader(std::chrono::milliseconds whole)
    : m_state(std::make_shared<State>(whole)) {}

WaylandSelectionReader::~WaylandSelectionReader() { close(); }

void WaylandSelectionReader::read(GdkDisplay* display, std::string target, std::size_t limit, unsigned timeout_ms,
                                  SelectionDone done) {
    WaylandRequest request;
    request.target = std::move(target);
    request.limit = limit;
    request.timeout_ms = timeout_ms;
    request.done = std::move(done);
    submit_wayland(m_state, display, std::move(request));
}

void WaylandSelectionReader::read_text(GdkDisplay* display, std::size_t limit, unsigned timeout_ms,
                                       SelectionDone done) {
    WaylandRequest request;
    request.text = true;
    request.limit = limit;
    request.timeout_ms = timeout_ms;
    request.done = std::move(done);
    submit_wayland(m_state, display, std::move(request));
}

void WaylandSelectionReader::close() { m_state->close(); }

}  // namespace velorn::platform
