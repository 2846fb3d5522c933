#include "platform/linux/x11_selection_read.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/include/clipboard.hpp"
#include "platform/linux/clipboard_bounds.hpp"

namespace velorn::platform {
namespace {

// Run with the read's answer while its connection is still open; what it returns runs once every
// resource of the read is gone.
using Settle = std::function<std::function<void()>(xcb_connection_t*, Result<std::optional<std::string>>)>;

struct SelectionRead {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t property = 0;
    xcb_atom_t incr = 0;
    std::size_t limit = 0;
    bool incremental = false;
    std::string data;
    guint watch = 0;
    guint timer = 0;
    Settle settle;

    ~SelectionRead() {
        if (watch) g_source_remove(watch);
        if (timer) g_source_remove(timer);
        if (connection) {
            if (window) xcb_destroy_window(connection, window);
            xcb_disconnect(connection);
        }
    }
};

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()),
                                        nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Ends the read: the answer goes out and every resource of the read with it.
void finish(SelectionRead* read, Result<std::optional<std::string>> answer) {
    std::unique_ptr<SelectionRead> owned(read);
    std::function<void()> deliver;
    if (owned->settle) deliver = owned->settle(owned->connection, std::move(answer));
    owned.reset();
    if (deliver) deliver();
}

enum class Step { more, finished };

// Takes the property the owner filled: its size first, so nothing past the limit is fetched.
Step take_property(SelectionRead* read) {
    xcb_connection_t* c = read->connection;
    auto* size = xcb_get_property_reply(
        c, xcb_get_property(c, 0, read->window, read->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    if (!size) {
        finish(read, std::optional<std::string>());
        return Step::finished;
    }
    const xcb_atom_t type = size->type;
    const std::size_t pending = size->bytes_after;
    std::free(size);
    if (!read->incremental && type == XCB_ATOM_NONE) {
        finish(read, std::optional<std::string>());  // the owner set no property
        return Step::finished;
    }
    if (!read->incremental && type == read->incr) {
        // The owner sends in chunks once the property is deleted; its value is a lower bound of the
        // whole size.
        auto* bound = xcb_get_property_reply(
            c, xcb_get_property(c, 1, read->window, read->property, read->incr, 0, 1), nullptr);
        std::size_t at_least = 0;
        if (bound && xcb_get_property_value_length(bound) >= 4 && bound->format == 32)
            at_least = *static_cast<const uint32_t*>(xcb_get_property_value(bound));
        std::free(bound);
        if (auto room = clipboard_read_room(0, at_least, read->limit); !room) {
            finish(read, std::unexpected(room.error()));
            return Step::finished;
        }
        read->incremental = true;
        xcb_flush(c);
        return Step::more;
    }
    if (auto room = clipboard_read_room(read->data.size(), pending, read->limit); !room) {
        finish(read, std::unexpected(room.error()));
        return Step::finished;
    }
    auto* value = xcb_get_property_reply(
        c, xcb_get_property(c, 1, read->window, read->property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                            static_cast<uint32_t>((pending + 3) / 4)),
        nullptr);
    if (!value) {
        finish(read, std::optional<std::string>());
        return Step::finished;
    }
    // The value's length in bytes, whatever its format.
    const std::size_t bytes = static_cast<std::size_t>(xcb_get_property_value_length(value));
    read->data.append(static_cast<const char*>(xcb_get_property_value(value)), bytes);
    std::free(value);
    xcb_flush(c);
    if (read->incremental && bytes > 0) return Step::more;
    finish(read, std::optional<std::string>(std::move(read->data)));
    return Step::finished;
}

gboolean on_events(gint, GIOCondition, gpointer data) {
    auto* read = static_cast<SelectionRead*>(data);
    while (xcb_generic_event_t* event = xcb_poll_for_event(read->connection)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        Step step = Step::more;
        switch (event->response_type & 0x7f) {
            case XCB_SELECTION_NOTIFY: {
                const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                if (read->incremental) break;
                if (notify->property == XCB_ATOM_NONE) {
                    finish(read, std::optional<std::string>());
                    step = Step::finished;
                } else {
                    step = take_property(read);
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (read->incremental && change->atom == read->property && change->state == XCB_PROPERTY_NEW_VALUE)
                    step = take_property(read);
                break;
            }
            default:
                break;
        }
        if (step == Step::finished) return G_SOURCE_REMOVE;  // the read, and this source, are gone
    }
    if (xcb_connection_has_error(read->connection)) {
        finish(read, std::optional<std::string>());
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_timeout(gpointer data) {
    auto* read = static_cast<SelectionRead*>(data);
    read->timer = 0;
    finish(read, std::optional<std::string>());
    return G_SOURCE_REMOVE;
}

// The names of `atoms`, bounded as clipboard_target_names says, asked together on the read's
// connection `c`; an atom the server does not know has none.
Result<std::vector<std::string>> atom_names(xcb_connection_t* c, const std::vector<xcb_atom_t>& atoms) {
    if (atoms.empty()) return std::vector<std::string>();
    if (!c || xcb_connection_has_error(c)) return fail("unavailable", "clipboard: the X display cannot be reached");
    std::vector<xcb_get_atom_name_cookie_t> asked;
    asked.reserve(atoms.size());
    for (xcb_atom_t atom : atoms) asked.push_back(xcb_get_atom_name(c, atom));
    return clipboard_target_names(atoms.size(), [&](std::size_t i) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
            xcb_get_atom_name_reply(c, asked[i], nullptr), &std::free);
        if (!reply) return std::string();
        return std::string(xcb_get_atom_name_name(reply.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    });
}

bool start_read(GdkDisplay* display, const std::string& target, std::size_t limit, unsigned timeout_ms,
                Settle settle);

}  // namespace

bool x11_read_targets(GdkDisplay* display, unsigned timeout_ms, TargetsRead done) {
    // No more atoms than the bound allows are fetched: a longer list ends the read. The names are
    // asked on the read's own connection before it closes.
    return start_read(display, "TARGETS", k_clipboard_max_targets * sizeof(std::uint32_t), timeout_ms,
                      [done = std::move(done)](xcb_connection_t* c, Result<std::optional<std::string>> bytes) {
                          auto names = [&]() -> Result<std::vector<std::string>> {
                              if (!bytes) return std::unexpected(bytes.error());
                              std::vector<xcb_atom_t> atoms;
                              if (*bytes && (*bytes)->size() % sizeof(std::uint32_t) == 0) {
                                  atoms.resize((*bytes)->size() / sizeof(std::uint32_t));
                                  std::memcpy(atoms.data(), (*bytes)->data(), (*bytes)->size());
                              }
                              return atom_names(c, atoms);
                          }();
                          return std::function<void()>([done, names = std::move(names)]() mutable {
                              if (done) done(std::move(names));
                          });
                      });
}

bool x11_selection_display(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

bool x11_read_selection(GdkDisplay* display, const std::string& target, std::size_t limit, unsigned timeout_ms,
                        SelectionDone done) {
    return start_read(display, target, limit, timeout_ms,
                      [done = std::move(done)](xcb_connection_t*, Result<std::optional<std::string>> bytes) {
                          return std::function<void()>([done, bytes = std::move(bytes)]() mutable {
                              if (done) done(std::move(bytes));
                          });
                      });
}

namespace {

bool start_read(GdkDisplay* display, const std::string& target, std::size_t limit, unsigned timeout_ms,
                Settle settle) {
    if (!x11_selection_display(display)) return false;
    const char* display_name = gdk_display_get_name(display);
    auto read = std::make_unique<SelectionRead>();
    read->settle = std::move(settle);
    read->limit = limit;
    int screen_number = 0;
    read->connection = xcb_connect(display_name && *display_name ? display_name : nullptr, &screen_number);
    xcb_connection_t* c = read->connection;
    if (xcb_connection_has_error(c)) {
        finish(read.release(), fail("unavailable", "clipboard: the X display cannot be reached"));
        return true;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        finish(read.release(), fail("unavailable", "clipboard: the X display has no such screen"));
        return true;
    }
    read->window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, read->window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    const xcb_atom_t selection = intern(c, "CLIPBOARD");
    const xcb_atom_t wanted = intern(c, target);
    read->property = intern(c, "VELORN_SELECTION");
    read->incr = intern(c, "INCR");
    if (!selection || !wanted || !read->property || !read->incr) {
        finish(read.release(), fail("unavailable", "clipboard: the X display did not answer"));
        return true;
    }
    xcb_convert_selection(c, read->window, selection, wanted, read->property, XCB_CURRENT_TIME);
    xcb_flush(c);
    SelectionRead* running = read.release();
    running->watch = g_unix_fd_add(xcb_get_file_descriptor(c), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_events, running);
    running->timer = g_timeout_add(timeout_ms, on_timeout, running);
    return true;
}

}  // namespace

}  // namespace velorn::platform
