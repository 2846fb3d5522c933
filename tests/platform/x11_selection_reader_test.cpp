// The clipboard's reads on X11 against owners and clients of the test's own on the display: they
// never hold up the GTK thread, share one connection, and end with the clipboard that asked them.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <X11/Xlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/clipboard/gtk_system_clipboard.hpp"
#include "platform/linux/main_context.hpp"
#include "platform/linux/clipboard/x11_selection_read.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/clipboard_lock.hpp"

namespace velorn::platform {
namespace x11_selection_reader_test {

using test::gtk_display_open;
using test::run_gtk_until;

using Text = Result<std::optional<std::string>>;

// A client of the display of the test's own.
struct XClient {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c{xcb_connect(nullptr, nullptr), &xcb_disconnect};

    bool usable() const { return c && !xcb_connection_has_error(c.get()); }

    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, static_cast<uint16_t>(std::strlen(name)), name),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // A round trip: what was sent before has been done by the server.
    void sync() { std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr)); }
};

// Owns CLIPBOARD and answers nothing: it only records who asks.
struct SilentOwner : XClient {
    xcb_window_t window = 0;
    std::vector<xcb_window_t> requestors;

    bool own() {
        if (!usable()) return false;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
        window = xcb_generate_id(c.get());
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t clipboard = atom("CLIPBOARD");
        xcb_set_selection_owner(c.get(), window, clipboard, XCB_CURRENT_TIME);
        std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
            xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), clipboard), nullptr), &std::free);
        return owner && owner->owner == window;
    }

    // Takes the requests that have come.
    void take() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c.get())) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST)
                requestors.push_back(reinterpret_cast<xcb_selection_request_event_t*>(event)->requestor);
            std::free(event);
        }
    }

    // The client a window of another client belongs to.
    xcb_window_t client_of(xcb_window_t w) const { return w & ~xcb_get_setup(c.get())->resource_id_mask; }
};

// Owns CLIPBOARD and sends UTF8_STRING in a large transfer on a thread of its own: `chunks` pieces of
// `chunk` bytes, each `gap` after the reader took the last; after `stall_after` pieces it sends
// nothing more.
class SlowOwner : SilentOwner {
public:
    struct Pace {
        std::size_t chunks = 0;
        std::size_t chunk = 0;
        std::chrono::milliseconds gap{0};
        std::size_t stall_after = SIZE_MAX;
    };

    bool start(Pace pace) {
        if (!own() || m_stop < 0) return false;
        m_thread = std::thread([this, pace] { serve(pace); });
        return true;
    }
    ~SlowOwner() {
        const std::uint64_t one = 1;
        if (m_thread.joinable()) {
            (void)!::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_stop >= 0) ::close(m_stop);
    }

private:
    void serve(Pace pace) {
        xcb_connection_t* conn = c.get();
        const xcb_atom_t incr = atom("INCR"), utf8 = atom("UTF8_STRING");
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0;
        std::size_t sent = 0;
        bool ended = false;
        const std::string piece(pace.chunk, 'x');
        for (;;) {
            xcb_flush(conn);
            // The atom replies above (or a flush) may have read the reader's request off the socket
            // already: what xcb holds is served before waiting for more.
            xcb_generic_event_t* first = xcb_poll_for_queued_event(conn);
            if (!first) {
                std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(conn), POLLIN, 0}, {m_stop, POLLIN, 0}}};
                if (::poll(fds.data(), fds.size(), -1) < 0 || (fds[1].revents & POLLIN)) return;
                first = xcb_poll_for_event(conn);
            }
            for (xcb_generic_event_t* event = first; event; event = xcb_poll_for_event(conn)) {
                const auto type = event->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST && !requestor) {
                    const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
                    requestor = request->requestor;
                    property = request->property;
                    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(conn, requestor, XCB_CW_EVENT_MASK, &mask);
                    const uint32_t size = static_cast<uint32_t>(pace.chunks * pace.chunk);
                    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
                    xcb_selection_notify_event_t notify{};
                    notify.response_type = XCB_SELECTION_NOTIFY;
                    notify.time = request->time;
                    notify.requestor = requestor;
                    notify.selection = request->selection;
                    notify.target = request->target;
                    notify.property = property;
                    xcb_send_event(conn, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                    if (change->window == requestor && change->atom == property &&
                        change->state == XCB_PROPERTY_DELETE && !ended && sent < pace.stall_after) {
                        // The owner's pace, not a wait for the reader.
                        std::this_thread::sleep_for(pace.gap);
                        const bool more = sent < pace.chunks;
                        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, requestor, property, utf8, 8,
                                            more ? static_cast<uint32_t>(piece.size()) : 0, piece.data());
                        if (more) ++sent;
                        else ended = true;
                    }
                }
                std::free(event);
            }
        }
    }

    const int m_stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread m_thread;
};

// Owns CLIPBOARD through the owner program with `targets`.
std::unique_ptr<test::ChildProcess> own(const std::vector<std::string>& targets) {
    std::vector<std::string> argv{"/usr/bin/python3", "-B",
                                  std::string(VELORN_SOURCE_DIR) + "/tests/platform/clip_owner.py"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    auto child = test::ChildProcess::spawn(argv);
    if (!child) return nullptr;
    auto line = (*child)->read_line(std::chrono::seconds(30));
    if (!line || *line != "ready") return nullptr;
    return std::move(*child);
}

// The GTK thread keeps running while the X server serves another client alone (a grab): the read
// waits for the server on the reader's thread, and answers once the grab ends.
TEST(X11SelectionReader, TheGtkThreadNeverWaitsForTheServer) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    auto owner = own({"UTF8_STRING=after the grab"});
    ASSERT_TRUE(owner) << "the owner program did not take the clipboard";
    std::optional<Text> first;
    clipboard.read_text([&](Text r) { first = std::move(r); });
    ASSERT_TRUE(run_gtk_until([&] { return first.has_value(); }));
    ASSERT_TRUE(*first && **first) << "the owner's text was not read";

    XClient grabber;
    ASSERT_TRUE(grabber.usable());
    xcb_grab_server(grabber.c.get());
    grabber.sync();
    std::optional<Text> during;
    std::mutex mutex;
    std::condition_variable ticked_cv;
    bool ticked = false;
    std::atomic<bool> ticked_in_grab{false}, released{false};
    std::thread helper([&] {
        // The read's work reaches the GTK thread before the tick does.
        clipboard.read_text([&](Text r) { during = std::move(r); });
        invoke_on_gtk([&] {
            std::lock_guard lock(mutex);
            ticked = true;
            ticked_cv.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            ticked_in_grab = ticked_cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticked; });
        }
        xcb_ungrab_server(grabber.c.get());
        grabber.sync();
        released = true;
    });
    const bool answered = run_gtk_until([&] { return released && during.has_value(); }, std::chrono::seconds(60));
    helper.join();
    EXPECT_TRUE(ticked_in_grab) << "the GTK thread waited for the X server";
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*during) << during->error().text();
    EXPECT_EQ(**during, std::optional<std::string>("after the grab"));
    owner->close_input();
    owner->wait_exit(std::chrono::seconds(30));
}

// Reads running at once go out on one connection (their windows are of one client), and end with
// "unavailable" when the clipboard that asked them goes, not when the owner would have answered.
TEST(X11SelectionReader, ReadsShareOneConnectionAndEndWithTheClipboard) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    SilentOwner owner;
    ASSERT_TRUE(owner.own());
    auto clipboard = std::make_unique<GtkSystemClipboard>();
    std::optional<Text> text, png;
    clipboard->read_text([&](Text r) { text = std::move(r); });
    clipboard->read_target("image/png", [&](Text r) { png = std::move(r); });
    ASSERT_TRUE(run_gtk_until([&] {
        owner.take();
        return owner.requestors.size() >= 2;
    })) << "the owner was not asked";
    EXPECT_EQ(owner.client_of(owner.requestors[0]), owner.client_of(owner.requestors[1]));
    EXPECT_FALSE(text || png);
    clipboard.reset();
    ASSERT_TRUE(run_gtk_until([&] { return text && png; })) << "the reads did not end with the clipboard";
    for (const auto* read : {&*text, &*png}) {
        ASSERT_FALSE(*read);
        EXPECT_EQ(read->error().code, "unavailable");
    }
}

// An owner that does not answer ends a text read at its timeout with none: the read does not go on
// to the next form (each would wait as long again). A display that cannot be reached is "unavailable".
TEST(X11SelectionReader, AnOwnerThatDoesNotAnswerEndsTheTextRead) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    SilentOwner owner;
    ASSERT_TRUE(owner.own());
    const char* display = std::getenv("DISPLAY");
    X11SelectionReader reader, elsewhere;
    std::optional<Text> text, nowhere;
    reader.read_text(display, 1024, 200, [&](Text r) { text = std::move(r); });
    elsewhere.read_text(":65000", 1024, 200, [&](Text r) { nowhere = std::move(r); });
    ASSERT_TRUE(run_gtk_until([&] { return text && nowhere; }));
    ASSERT_TRUE(*text) << text->error().text();
    EXPECT_FALSE(text->value().has_value());
    ASSERT_FALSE(*nowhere);
    EXPECT_EQ(nowhere->error().code, "unavailable");
    owner.sync();
    owner.take();
    EXPECT_EQ(owner.requestors.size(), 1u);
}

// A handler of another part of the process for X connections that break: as the toolkit's, it ends
// the process.
int foreign_io_error(Display*) { std::_Exit(3); }

// The reader's connection killed by another client while a read waits ends that read with none and
// only the connection: the process lives on, and the next read opens another and is answered. So it
// stays after another handler for the whole process was set since the reader's first connection.
TEST(X11SelectionReader, AKilledConnectionEndsOnlyTheReader) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    const char* display = std::getenv("DISPLAY");
    X11SelectionReader reader;
    XIOErrorHandler before = nullptr;
    for (const bool foreign_set : {false, true}) {
        SCOPED_TRACE(foreign_set ? "another handler set since" : "the first connection");
        if (foreign_set) before = XSetIOErrorHandler(foreign_io_error);
        std::optional<Text> cut;
        SilentOwner owner;
        ASSERT_TRUE(owner.own());
        reader.read(display, "UTF8_STRING", 1024, 60'000, [&](Text r) { cut = std::move(r); });
        ASSERT_TRUE(run_gtk_until([&] {
            owner.take();
            return !owner.requestors.empty();
        })) << "the owner was not asked";
        xcb_kill_client(owner.c.get(), owner.requestors[0]);
        owner.sync();
        ASSERT_TRUE(run_gtk_until([&] { return cut.has_value(); })) << "the read did not end with its connection";
        ASSERT_TRUE(*cut) << cut->error().text();
        EXPECT_FALSE(cut->value().has_value());
    }

    auto owner = own({"UTF8_STRING=after the kill"});
    ASSERT_TRUE(owner) << "the owner program did not take the clipboard";
    std::optional<Text> next;
    reader.read_text(display, 1024, 10'000, [&](Text r) { next = std::move(r); });
    ASSERT_TRUE(run_gtk_until([&] { return next.has_value(); }));
    ASSERT_TRUE(*next) << next->error().text();
    EXPECT_EQ(**next, std::optional<std::string>("after the kill"));
    owner->close_input();
    owner->wait_exit(std::chrono::seconds(30));
    XSetIOErrorHandler(before);
}

// A large transfer may take longer than the wait for each piece, as long as the owner keeps sending;
// one that stalls midway or outlasts the bound of the whole read is cut with "timeout", not taken for
// an empty clipboard.
TEST(X11SelectionReader, ASlowOwnerIsReadWhileItKeepsSending) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        SlowOwner::Pace pace;
        unsigned idle_ms;
        milliseconds whole;
        std::string answer;  // "bytes N" or "error CODE"
    };
    // Each bound is one a loaded machine's reader and owner threads meet before the first answer (the
    // reader's connection, its window, the owner's reply; a shared X server under a full test run can
    // take over a second): an owner that has not answered by then is taken for one that never will
    // (none), not for a transfer that stalls or runs on. The steady owner's pieces come well inside
    // the idle bound, and all of them take longer than it.
    const Case cases[] = {
        {"steady", {10, 1000, milliseconds(400)}, 3000, k_clipboard_read_whole, "bytes 10000"},
        {"stalled", {6, 1000, milliseconds(0), 2}, 4000, k_clipboard_read_whole, "error timeout"},
        {"endless", {100'000, 10, milliseconds(50)}, 4000, milliseconds(3000), "error timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ClipboardLock clipboard_lock;
        SlowOwner owner;
        ASSERT_TRUE(owner.start(c.pace));
        X11SelectionReader reader(c.whole);
        std::optional<Text> got;
        const auto started = std::chrono::steady_clock::now();
        reader.read(std::getenv("DISPLAY"), "UTF8_STRING", 1 << 20, c.idle_ms, [&](Text r) { got = std::move(r); });
        ASSERT_TRUE(run_gtk_until([&] { return got.has_value(); }, std::chrono::seconds(60)));
        const std::string answer = !*got ? "error " + got->error().code
                                   : !got->value() ? "none"
                                                   : "bytes " + std::to_string(got->value()->size());
        EXPECT_EQ(answer, c.answer);
        if (std::string_view(c.name) == "steady") {
            EXPECT_GT(std::chrono::steady_clock::now() - started, milliseconds(c.idle_ms)) << "the owner was not slow";
        }
    }
}

}  // namespace x11_selection_reader_test
}  // namespace velorn::platform
