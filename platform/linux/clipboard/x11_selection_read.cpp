#include "platform/linux/clipboard/x11_selection_read.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/src/base/thread.hpp"
#include "platform/include/clipboard.hpp"
#include "platform/linux/clipboard/clipboard_bounds.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "platform/linux/worker_queue.hpp"

namespace velorn::platform {
namespace {

using Clock = std::chrono::steady_clock;

enum class ReadKind { bytes, text, targets };

struct Request {
    ReadKind kind = ReadKind::bytes;
    std::string display;
    std::string target;  // ReadKind::bytes
    std::size_t limit = 0;
    unsigned timeout_ms = 0;
    SelectionDone bytes_done;  // bytes and text
    TargetsRead targets_done;
};

auto unreachable() { return fail("unavailable", "clipboard: the X display cannot be reached"); }

// The reader's displays: a connection that breaks (the server goes, another client kills it) is the
// reader's to drop, never the process's end, which the toolkit's handler would make it. Counted: a
// display closing may share its address with one opened meanwhile.
std::mutex g_reader_displays_mutex;
std::map<Display*, int> g_reader_displays;
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};
// Set while a break is passed on: a handler that chains back to this one ends the loop here.
thread_local bool t_passing_io_error = false;

int reader_io_error(Display* display) {
    {
        std::lock_guard lock(g_reader_displays_mutex);
        if (g_reader_displays.contains(display)) return 0;
    }
    const XIOErrorHandler previous = g_previous_io_handler.load();
    if (!previous || t_passing_io_error) return 0;  // Xlib's exit handler then ends the process
    t_passing_io_error = true;
    const int out = previous(display);
    t_passing_io_error = false;
    return out;
}

// Called instead of ending the process; Xlib sends nothing more on the display. It keeps the
// display's user lock for the thread that met the break: released, so that the close can go on.
void reader_connection_lost(Display* display, void*) { XUnlockDisplay(display); }

// The handler is the process's: the toolkit (or anyone) may set its own after ours. Each connection
// the reader opens puts ours back in front, passing other displays' breaks on to whatever is there now.
void own_io_errors(Display* display) {
    {
        std::lock_guard lock(g_reader_displays_mutex);
        if (const XIOErrorHandler found = XSetIOErrorHandler(reader_io_error); found != reader_io_error)
            g_previous_io_handler = found;
        ++g_reader_displays[display];
    }
    XSetIOErrorExitHandler(display, reader_connection_lost, nullptr);
}

// After the display is closed: still counted while it closes, so that a break met then stays the reader's.
void release_io_errors(Display* display) {
    std::lock_guard lock(g_reader_displays_mutex);
    if (auto it = g_reader_displays.find(display); it != g_reader_displays.end() && --it->second == 0)
        g_reader_displays.erase(it);
}

void answer_error(Request& request, Error error) {
    if (request.kind == ReadKind::targets)
        answer_on_gtk(std::move(request.targets_done), Result<std::vector<std::string>>(std::unexpected(error)));
    else
        answer_on_gtk(std::move(request.bytes_done), Result<std::optional<std::string>>(std::unexpected(error)));
}

// The connection of the reader's thread: xcb for the selection, Xlib on the same connection only for
// its conversion of compound text (its atoms are interned when the connection opens, so the
// conversion asks the server nothing).
struct Connection {
    Display* display = nullptr;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clipboard = 0, property = 0, incr = 0, targets = 0;
    xcb_atom_t utf8 = 0, plain_utf8 = 0, compound = 0, text = 0;
    std::unordered_map<std::string, xcb_atom_t> interned;  // targets asked for by name
    std::unordered_map<xcb_atom_t, std::string> names;     // names of offered targets

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (!display) return;
        x11_close_display(display);
        release_io_errors(display);
    }
};

// Bounds of the name caches: the application asks for a few targets by name, owners offer a few
// dozen each.
constexpr std::size_t k_interned_cache = 256;
constexpr std::size_t k_names_cache = 4096;

Result<std::unique_ptr<Connection>> open_connection(const std::string& name) {
    auto conn = std::make_unique<Connection>();
    conn->display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!conn->display) return unreachable();
    own_io_errors(conn->display);
    conn->c = XGetXCBConnection(conn->display);
    XSetEventQueueOwner(conn->display, XCBOwnsEventQueue);
    if (xcb_connection_has_error(conn->c)) return unreachable();
    conn->root = static_cast<xcb_window_t>(RootWindow(conn->display, DefaultScreen(conn->display)));
    const std::array<std::pair<const char*, xcb_atom_t*>, 8> wanted{{
        {"CLIPBOARD", &conn->clipboard},
        {"VELORN_SELECTION", &conn->property},
        {"INCR", &conn->incr},
        {"TARGETS", &conn->targets},
        {"UTF8_STRING", &conn->utf8},
        {"text/plain;charset=utf-8", &conn->plain_utf8},
        {"COMPOUND_TEXT", &conn->compound},
        {"TEXT", &conn->text},
    }};
    std::array<xcb_intern_atom_cookie_t, wanted.size()> asked{};
    for (std::size_t i = 0; i < wanted.size(); ++i)
        asked[i] = xcb_intern_atom(conn->c, 0, static_cast<uint16_t>(std::strlen(wanted[i].first)), wanted[i].first);
    bool answered = true;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(conn->c, asked[i], nullptr), &std::free);
        if (reply) *wanted[i].second = reply->atom;
        answered = answered && reply && reply->atom;
    }
    // The atoms Xlib's conversion looks up, kept in Xlib's own cache from here on.
    char utf8_name[] = "UTF8_STRING";
    char compound_name[] = "COMPOUND_TEXT";
    char* xlib_names[] = {utf8_name, compound_name};
    Atom xlib_atoms[2] = {0, 0};
    if (!answered || !XInternAtoms(conn->display, xlib_names, 2, False, xlib_atoms))
        return fail("unavailable", "clipboard: the X display did not answer");
    return conn;
}

// One read: the forms it asks for in turn (one, but for text), on a window of its own.
struct Read {
    ReadKind kind = ReadKind::bytes;
    std::vector<xcb_atom_t> forms;
    std::size_t form = 0;
    xcb_window_t window = 0;
    std::size_t limit = 0;          // of the answer asked for now
    std::size_t content_limit = 0;  // text: of its forms, once the owner's list of targets has come
    std::chrono::milliseconds timeout{0};
    ClipboardReadDeadline deadline;
    bool incremental = false;
    xcb_atom_t type = XCB_ATOM_NONE;  // of the property that came
    std::string data;
    SelectionDone bytes_done;
    TargetsRead targets_done;
};

using Got = Result<std::optional<std::string>>;

}  // namespace

struct X11SelectionReader::State : WorkerQueue<Request> {
    explicit State(std::chrono::milliseconds whole) : whole(whole) {}
    const std::chrono::milliseconds whole;
};

namespace {

// The reader's thread: its connection and the reads running on it.
class SelectionWorker {
public:
    explicit SelectionWorker(X11SelectionReader::State& state) : m_state(state) {}

    void run() {
        for (;;) {
            std::deque<Request> asked;
            const bool closing = m_state.take(asked);
            if (closing) {
                for (auto& request : asked) answer_error(request, clipboard_reader_closed());
                end_all(std::unexpected(clipboard_reader_closed()));
                m_conn.reset();
                return;
            }
            for (auto& request : asked) start(std::move(request));
            pump();
            expire();
            wait();
        }
    }

private:
    void start(Request request) {
        if (!m_conn) {
            auto opened = open_connection(request.display);
            if (!opened) {
                answer_error(request, opened.error());
                return;
            }
            m_conn = std::move(*opened);
        }
        Read read;
        read.kind = request.kind;
        read.limit = request.limit;
        read.timeout = std::chrono::milliseconds(request.timeout_ms);
        read.deadline = ClipboardReadDeadline(read.timeout, m_state.whole);
        read.bytes_done = std::move(request.bytes_done);
        read.targets_done = std::move(request.targets_done);
        switch (request.kind) {
            case ReadKind::bytes: {
                const xcb_atom_t atom = atom_of(request.target);
                if (!atom) {
                    answer_error(request, Error{"unavailable", "clipboard: the X display did not answer", {}, 0});
                    drop_broken();
                    return;
                }
                read.forms = {atom};
                break;
            }
            case ReadKind::text:
                // The owner's list of targets first: an owner of a picture or a file list that answers
                // every target with its own bytes has no text.
                read.forms = {m_conn->targets,  m_conn->utf8, m_conn->plain_utf8,
                              m_conn->compound, m_conn->text, XCB_ATOM_STRING};
                read.content_limit = read.limit;
                read.limit = k_clipboard_max_targets * sizeof(std::uint32_t);
                break;
            case ReadKind::targets:
                read.forms = {m_conn->targets};
                read.limit = k_clipboard_max_targets * sizeof(std::uint32_t);
                break;
        }
        xcb_connection_t* c = m_conn->c;
        read.window = xcb_generate_id(c);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, read.window, m_conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        auto [at, added] = m_reads.emplace(read.window, std::move(read));
        ask(at->second);
    }

    // The atom of a target named by the application, interned once.
    xcb_atom_t atom_of(const std::string& name) {
        if (auto known = m_conn->interned.find(name); known != m_conn->interned.end()) return known->second;
        xcb_connection_t* c = m_conn->c;
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
            &std::free);
        if (!reply || !reply->atom) return XCB_ATOM_NONE;
        if (m_conn->interned.size() >= k_interned_cache) m_conn->interned.clear();
        m_conn->interned.emplace(name, reply->atom);
        return reply->atom;
    }

    void ask(Read& read) {
        read.incremental = false;
        read.type = XCB_ATOM_NONE;
        read.data.clear();
        read.deadline.progressed();
        xcb_convert_selection(m_conn->c, read.window, m_conn->clipboard, read.forms[read.form], m_conn->property,
                              XCB_CURRENT_TIME);
        xcb_flush(m_conn->c);
    }

    // Ends `read` with `answer`: its window goes, the answer goes to the GTK thread.
    void finish(Read& read, Got answer) {
        if (m_conn) {
            xcb_destroy_window(m_conn->c, read.window);
            xcb_flush(m_conn->c);
        }
        Read ended = std::move(read);
        m_reads.erase(ended.window);
        if (ended.kind == ReadKind::targets) {
            answer_on_gtk(std::move(ended.targets_done), target_names(std::move(answer)));
            return;
        }
        answer_on_gtk(std::move(ended.bytes_done), std::move(answer));
    }

    void end_all(const std::unexpected<Error>& error) {
        while (!m_reads.empty()) finish(m_reads.begin()->second, error);
    }

    // The connection failed: every read on it ends with none, as when its owner does not answer; the
    // next read opens another.
    void drop_broken() {
        if (!m_conn || !xcb_connection_has_error(m_conn->c)) return;
        auto broken = std::move(m_conn);
        while (!m_reads.empty()) finish(m_reads.begin()->second, std::optional<std::string>());
    }

    // What the owner's answer to the form asked gave: text moves on to its next form when the owner
    // refused this one, answered it with bytes of another type or bytes that do not decode. Bytes
    // asked for by target count only when the owner gave them as that target: an owner that answers
    // every target with the one thing it holds (a picture, a text) offers no other.
    void settle(Read& read, Got got) {
        if (read.kind == ReadKind::bytes && got && *got && read.type != read.forms[read.form]) {
            finish(read, std::optional<std::string>());
            return;
        }
        if (read.kind != ReadKind::text || !got) {
            finish(read, std::move(got));
            return;
        }
        if (read.form == 0) {
            offered_text_forms(read, *got);
            if (read.forms.size() <= 1) {
                finish(read, std::optional<std::string>());
                return;
            }
            ++read.form;
            ask(read);
            return;
        }
        if (*got) {
            if (auto text = decode(read, std::move(**got))) {
                finish(read, std::move(text));
                return;
            }
        }
        if (++read.form < read.forms.size()) {
            ask(read);
            return;
        }
        finish(read, std::optional<std::string>());
    }

    // Of the text forms, those the owner's list of targets names, in their order; all of them when
    // the owner gave no list (an owner that predates TARGETS). The list's own entry stays first.
    void offered_text_forms(Read& read, const std::optional<std::string>& list) {
        read.limit = read.content_limit;
        if (!list || list->empty() || list->size() % sizeof(std::uint32_t) != 0 || read.type != XCB_ATOM_ATOM) return;
        std::vector<xcb_atom_t> atoms(list->size() / sizeof(std::uint32_t));
        std::memcpy(atoms.data(), list->data(), list->size());
        std::vector<xcb_atom_t> forms{read.forms.front()};
        for (auto it = std::next(read.forms.begin()); it != read.forms.end(); ++it)
            if (std::find(atoms.begin(), atoms.end(), *it) != atoms.end()) forms.push_back(*it);
        read.forms = std::move(forms);
    }

    // UTF-8 of the text the owner gave, by the type it gave it as (whatever form was asked for), as
    // GTK reads text; bytes of any other type are no text.
    std::optional<std::string> decode(const Read& read, std::string bytes) {
        if (read.type == m_conn->utf8 || read.type == m_conn->plain_utf8) return selection_utf8_text(std::move(bytes));
        if (read.type == XCB_ATOM_STRING) return selection_latin1_text(std::move(bytes));
        if (read.type == m_conn->compound) return compound_text(read.type, bytes);
        return std::nullopt;
    }

    std::optional<std::string> compound_text(xcb_atom_t encoding, const std::string& bytes) {
        if (bytes.size() > static_cast<std::size_t>(G_MAXINT) || xcb_connection_has_error(m_conn->c)) return std::nullopt;
        XTextProperty property{};
        property.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
        property.encoding = encoding;
        property.format = 8;
        property.nitems = bytes.size();
        char** list = nullptr;
        int count = 0;
        // A positive answer counts characters without a form in UTF-8, given as a default character.
        const int converted = Xutf8TextPropertyToTextList(m_conn->display, &property, &list, &count);
        std::optional<std::string> text;
        if (converted >= Success && list && count > 0 && list[0]) text = selection_utf8_text(list[0]);
        if (list) XFreeStringList(list);
        return text;
    }

    // Takes the property the owner filled: its size first, so nothing past the limit is fetched.
    // None while more is to come.
    std::optional<Got> take_property(Read& read) {
        xcb_connection_t* c = m_conn->c;
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> size(
            xcb_get_property_reply(
                c, xcb_get_property(c, 0, read.window, m_conn->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr),
            &std::free);
        if (!size) return Got(std::nullopt);
        const xcb_atom_t type = size->type;
        const std::size_t pending = size->bytes_after;
        size.reset();
        if (!read.incremental && type == XCB_ATOM_NONE) return Got(std::nullopt);  // the owner set no property
        if (!read.incremental && type == m_conn->incr) {
            // The owner sends in chunks once the property is deleted; its value is a lower bound of the
            // whole size.
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> bound(
                xcb_get_property_reply(c, xcb_get_property(c, 1, read.window, m_conn->property, m_conn->incr, 0, 1),
                                       nullptr),
                &std::free);
            std::size_t at_least = 0;
            if (bound && xcb_get_property_value_length(bound.get()) >= 4 && bound->format == 32)
                at_least = *static_cast<const uint32_t*>(xcb_get_property_value(bound.get()));
            if (auto room = clipboard_read_room(0, at_least, read.limit); !room) return Got(std::unexpected(room.error()));
            read.incremental = true;
            read.deadline.progressed();
            xcb_flush(c);
            return std::nullopt;
        }
        if (auto room = clipboard_read_room(read.data.size(), pending, read.limit); !room)
            return Got(std::unexpected(room.error()));
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> value(
            xcb_get_property_reply(c,
                                   xcb_get_property(c, 1, read.window, m_conn->property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                    static_cast<uint32_t>((pending + 3) / 4)),
                                   nullptr),
            &std::free);
        if (!value) return Got(std::nullopt);
        // The value's length in bytes, whatever its format.
        const std::size_t bytes = static_cast<std::size_t>(xcb_get_property_value_length(value.get()));
        read.data.append(static_cast<const char*>(xcb_get_property_value(value.get())), bytes);
        if (value->type != XCB_ATOM_NONE) read.type = value->type;
        value.reset();
        xcb_flush(c);
        if (read.incremental && bytes > 0) {
            read.deadline.progressed();
            return std::nullopt;
        }
        return Got(std::move(read.data));
    }

    void on_event(const xcb_generic_event_t* event) {
        switch (event->response_type & 0x7f) {
            case XCB_SELECTION_NOTIFY: {
                const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
                auto found = m_reads.find(notify->requestor);
                if (found == m_reads.end()) return;
                Read& read = found->second;
                if (read.incremental || notify->target != read.forms[read.form]) return;
                if (notify->property == XCB_ATOM_NONE) {
                    settle(read, std::optional<std::string>());
                    return;
                }
                if (auto got = take_property(read)) settle(read, std::move(*got));
                return;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                auto found = m_reads.find(change->window);
                if (found == m_reads.end()) return;
                Read& read = found->second;
                if (read.incremental && change->atom == m_conn->property && change->state == XCB_PROPERTY_NEW_VALUE)
                    if (auto got = take_property(read)) settle(read, std::move(*got));
                return;
            }
            default:
                return;
        }
    }

    void pump() {
        while (m_conn) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(m_conn->c), &std::free);
            if (!event) break;
            on_event(event.get());
        }
        drop_broken();
    }

    void expire() {
        const auto now = Clock::now();
        for (auto it = m_reads.begin(); it != m_reads.end();) {
            auto next = std::next(it);
            // An owner that never answered leaves the clipboard empty; one that stopped midway cuts it.
            if (it->second.deadline.at() <= now)
                finish(it->second, it->second.incremental ? Got(std::unexpected(clipboard_read_cut()))
                                                          : Got(std::optional<std::string>()));
            it = next;
        }
    }

    // Until the X server sends something, a read is asked for or closed, or the next deadline.
    void wait() {
        const int timeout = clipboard_poll_timeout(m_reads, [](const auto& entry) { return entry.second.deadline; });
        std::array<pollfd, 2> fds{{{m_state.wake_fd(), POLLIN, 0}, {-1, POLLIN, 0}}};
        if (m_conn) fds[1].fd = xcb_get_file_descriptor(m_conn->c);
        if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) {
            m_state.drain_wake();
        }
    }

    // The names of the atoms an owner listed, bounded as clipboard_target_names says; those not
    // seen before are asked together.
    Result<std::vector<std::string>> target_names(Got bytes) {
        if (!bytes) return std::unexpected(bytes.error());
        std::vector<xcb_atom_t> atoms;
        if (*bytes && (*bytes)->size() % sizeof(std::uint32_t) == 0) {
            atoms.resize((*bytes)->size() / sizeof(std::uint32_t));
            std::memcpy(atoms.data(), (*bytes)->data(), (*bytes)->size());
        }
        if (atoms.empty()) return std::vector<std::string>();
        if (!m_conn || xcb_connection_has_error(m_conn->c)) return unreachable();
        if (atoms.size() > k_clipboard_max_targets) return clipboard_target_names(atoms.size(), {});
        xcb_connection_t* c = m_conn->c;
        std::map<xcb_atom_t, xcb_get_atom_name_cookie_t> asked;
        for (xcb_atom_t atom : atoms)
            if (!m_conn->names.contains(atom) && !asked.contains(atom)) asked.emplace(atom, xcb_get_atom_name(c, atom));
        std::unordered_map<xcb_atom_t, std::string> fresh;
        for (const auto& [atom, cookie] : asked) {
            std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
                xcb_get_atom_name_reply(c, cookie, nullptr), &std::free);
            if (!reply) continue;  // an atom the server does not know has no name
            fresh.emplace(atom, std::string(xcb_get_atom_name_name(reply.get()),
                                            static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))));
        }
        auto names = clipboard_target_names(atoms.size(), [&](std::size_t i) {
            if (auto known = m_conn->names.find(atoms[i]); known != m_conn->names.end()) return known->second;
            auto got = fresh.find(atoms[i]);
            return got == fresh.end() ? std::string() : got->second;
        });
        // Names past the bound are not kept: a list holding one is refused anyway.
        for (auto& [atom, name] : fresh) {
            if (name.size() > k_clipboard_max_target_name) continue;
            if (m_conn->names.size() >= k_names_cache) m_conn->names.clear();
            m_conn->names.emplace(atom, std::move(name));
        }
        return names;
    }

    X11SelectionReader::State& m_state;
    std::unique_ptr<Connection> m_conn;
    std::map<xcb_window_t, Read> m_reads;
};

void submit(const std::shared_ptr<X11SelectionReader::State>& state, Request request) {
    auto queued = state->push(request, [&] {
        return NamedThread::spawn("velorn-clip-x11", [state] { SelectionWorker(*state).run(); });
    });
    if (!queued) answer_error(request, Error{"unavailable", "clipboard: " + queued.error().text(), {}, 0});
    else if (!*queued) answer_error(request, clipboard_reader_closed());
}

}  // namespace

bool x11_selection_display(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

X11SelectionReader::X11SelectionReader(std::chrono::milliseconds whole) : m_state(std::make_shared<State>(whole)) {}

X11SelectionReader::~X11SelectionReader() { close(); }

void X11SelectionReader::read(const std::string& display_name, std::string target, std::size_t limit,
                              unsigned timeout_ms, SelectionDone done) {
    Request request;
    request.kind = ReadKind::bytes;
    request.display = display_name;
    request.target = std::move(target);
    request.limit = limit;
    request.timeout_ms = timeout_ms;
    request.bytes_done = std::move(done);
    submit(m_state, std::move(request));
}

void X11SelectionReader::read_text(const std::string& display_name, std::size_t limit, unsigned timeout_ms,
                                   SelectionDone done) {
    Request request;
    request.kind = ReadKind::text;
    request.display = display_name;
    request.limit = limit;
    request.timeout_ms = timeout_ms;
    request.bytes_done = std::move(done);
    submit(m_state, std::move(request));
}

void X11SelectionReader::read_targets(const std::string& display_name, unsigned timeout_ms, TargetsRead done) {
    Request request;
    request.kind = ReadKind::targets;
    request.display = display_name;
    request.timeout_ms = timeout_ms;
    request.targets_done = std::move(done);
    submit(m_state, std::move(request));
}

void X11SelectionReader::close() { m_state->close(); }

}  // namespace velorn::platform
