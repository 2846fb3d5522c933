#include "platform/linux/clipboard/gtk_system_clipboard.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "platform/linux/clipboard/clipboard_bounds.hpp"
#include "platform/linux/main_context.hpp"
#include "platform/linux/clipboard/pixbuf_decode.hpp"
#include "platform/linux/clipboard/wayland_selection_read.hpp"
#include "platform/linux/clipboard/x11_selection_read.hpp"

namespace velorn::platform {
namespace {

// GTK thread only. None when GTK has no display open.
GtkClipboard* clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

auto no_display() { return fail("unavailable", "clipboard: no display"); }

// As long as GTK waits for a selection owner.
constexpr unsigned k_read_timeout_ms = 30'000;

// The name X11SelectionReader opens a connection to for `display` (empty: $DISPLAY).
std::string display_name(GdkDisplay* display) {
    const char* name = gdk_display_get_name(display);
    return name ? name : "";
}

// GTK's own reads, whole: the bound is checked after. Text that is not UTF-8 is none.
void gtk_read_text(GtkClipboard* board, Clipboard::TextDone cb) {
    gtk_clipboard_request_text(
        board,
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<Clipboard::TextDone> answer(static_cast<Clipboard::TextDone*>(data));
            if (auto room = clipboard_read_room(0, text ? std::strlen(text) : 0, k_clipboard_max_read_bytes); !room) {
                (*answer)(std::unexpected(room.error()));
                return;
            }
            if (!text || !g_utf8_validate(text, -1, nullptr)) {
                (*answer)(std::nullopt);
                return;
            }
            (*answer)(std::optional<std::string>(text));
        },
        new Clipboard::TextDone(std::move(cb)));
}

void gtk_read_target(GtkClipboard* board, const std::string& target, Clipboard::BytesDone cb) {
    gtk_clipboard_request_contents(
        board, gdk_atom_intern(target.c_str(), FALSE),
        [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
            std::unique_ptr<Clipboard::BytesDone> answer(static_cast<Clipboard::BytesDone*>(user));
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            // Bytes given as another type than asked for are not that target's (as the X11 reader).
            if (length < 0 || gtk_selection_data_get_data_type(data) != gtk_selection_data_get_target(data)) {
                (*answer)(std::optional<std::string>());
                return;
            }
            if (auto room = clipboard_read_room(0, static_cast<std::size_t>(length), k_clipboard_max_read_bytes);
                !room) {
                (*answer)(std::unexpected(room.error()));
                return;
            }
            const guchar* bytes = gtk_selection_data_get_data(data);
            (*answer)(std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes), length)));
        },
        new Clipboard::BytesDone(std::move(cb)));
}

// A Wayland read whose reader was told of no clipboard is answered by GTK's own read.
template <class GtkRead>
SelectionDone or_gtk_read(SelectionDone cb, GtkRead gtk_read) {
    return [cb = std::move(cb), gtk_read = std::move(gtk_read)](Result<std::optional<std::string>> got) mutable {
        if (!got && got.error().code == k_wayland_not_told) {
            if (GtkClipboard* board = clipboard()) {
                gtk_read(board, std::move(cb));
                return;
            }
            got = no_display();
        }
        if (cb) cb(std::move(got));
    };
}

auto dropped() { return fail("unavailable", "clipboard: the GTK main loop has ended"); }

// Runs `work(board)` on the GTK thread, or answers `done` with the error when there is no display or
// no loop.
template <class Done, class Work>
void with_board(Done done, Work work) {
    auto shared = std::make_shared<Done>(std::move(done));
    auto answer_error = [shared](Error e) {
        if (*shared) (*shared)(std::unexpected(std::move(e)));
    };
    invoke_on_gtk(
        [shared, answer_error, work = std::move(work)]() mutable {
            GtkClipboard* board = clipboard();
            if (!board) {
                answer_error(no_display().error());
                return;
            }
            work(board, std::move(*shared));
        },
        [answer_error] { answer_error(dropped().error()); });
}

// The file list this process offers, served by GTK on request.
struct OfferedFiles {
    std::string uri_list;       // "text/uri-list": one URI per line, CRLF
    std::string gnome_copied;   // "x-special/gnome-copied-files": "copy" then one URI per line
    std::function<void()> replaced;  // runs when GTK lets the list go (other content took its place)
};

enum OfferedTarget : guint { k_uri_list = 1, k_gnome_copied = 2, k_plain = 3 };

void serve_files(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
    const auto* files = static_cast<const OfferedFiles*>(owner);
    const std::string& text = info == k_gnome_copied ? files->gnome_copied : files->uri_list;
    if (info == k_plain) {
        gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
        return;
    }
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                           static_cast<gint>(text.size()));
}

void forget_files(GtkClipboard*, gpointer owner) {
    std::unique_ptr<OfferedFiles> files(static_cast<OfferedFiles*>(owner));
    if (files->replaced) files->replaced();
}

// The picture this process offers: "image/png" as the PNG it was given, other image formats encoded
// from the pixels by GTK.
struct OfferedPicture {
    GdkPixbuf* pixbuf;  // owned reference
    std::string png;
};

void serve_picture(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
    const auto* picture = static_cast<const OfferedPicture*>(owner);
    GdkAtom target = gtk_selection_data_get_target(data);
    if (target == gdk_atom_intern_static_string("image/png")) {
        gtk_selection_data_set(data, target, 8, reinterpret_cast<const guchar*>(picture->png.data()),
                               static_cast<gint>(picture->png.size()));
        return;
    }
    gtk_selection_data_set_pixbuf(data, picture->pixbuf);
}

void forget_picture(GtkClipboard*, gpointer owner) {
    auto* picture = static_cast<OfferedPicture*>(owner);
    g_object_unref(picture->pixbuf);
    delete picture;
}

// A secret text this process offers: the text in every text form, and the password manager's hint.
enum SecretTarget : guint { k_secret_text = 1, k_secret_hint = 2 };

void serve_secret(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
    const auto* text = static_cast<const std::string*>(owner);
    if (info == k_secret_hint) {
        static constexpr std::string_view hint = "secret";
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(hint.data()), static_cast<gint>(hint.size()));
        return;
    }
    gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
}

void forget_secret(GtkClipboard*, gpointer owner) {
    auto* text = static_cast<std::string*>(owner);
    explicit_bzero(text->data(), text->size());
    delete text;
}

void owner_changed(GtkClipboard*, GdkEvent*, gpointer data) {
    auto* listener = static_cast<std::shared_ptr<GtkSystemClipboard::Listener>*>(data);
    std::function<void()> changed;
    {
        std::lock_guard lock((*listener)->mutex);
        changed = (*listener)->changed;
    }
    if (changed) changed();
}

void drop_listener(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<GtkSystemClipboard::Listener>*>(data); }

using Changes = GtkSystemClipboard::Changes;

// GTK thread: a write of this object that GTK took. Its owner change, which names a window of this
// process, is the one owed to it; the count after the write.
std::uint64_t own_write(Changes& changes) {
    ++changes.owed_echoes;
    return changes.count.fetch_add(1) + 1;
}

void count_change(GtkClipboard*, GdkEvent* event, gpointer data) {
    Changes& changes = **static_cast<std::shared_ptr<Changes>*>(data);
    GdkWindow* owner = event && event->type == GDK_OWNER_CHANGE ? event->owner_change.owner : nullptr;
    // Another program's copy names a foreign window; this process's windows own what it wrote.
    const bool foreign = owner && gdk_window_get_window_type(owner) == GDK_WINDOW_FOREIGN;
    if (!foreign && changes.owed_echoes > 0) {
        --changes.owed_echoes;
        return;
    }
    changes.count.fetch_add(1);
}

void drop_changes(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Changes>*>(data); }

}  // namespace

GtkSystemClipboard::GtkSystemClipboard()
    : m_listener(std::make_shared<Listener>()),
      m_changes(std::make_shared<Changes>()),
      m_reader(std::make_shared<X11SelectionReader>()),
      m_wayland_reader(std::make_shared<WaylandSelectionReader>()) {
    invoke_on_gtk([changes = m_changes] {
        GtkClipboard* board = clipboard();
        // Without selection notices (X11 without XFixes) another program's copy goes untold: the
        // clipboard cannot count.
        if (!board || !gdk_display_supports_selection_notification(gtk_clipboard_get_display(board))) return;
        changes->handler = g_signal_connect_data(board, "owner-change", G_CALLBACK(count_change),
                                                 new std::shared_ptr<Changes>(changes), drop_changes,
                                                 GConnectFlags(0));
        changes->connected.store(true);
    });
}

GtkSystemClipboard::~GtkSystemClipboard() {
    m_reader->close();
    m_wayland_reader->close();
    {
        std::lock_guard lock(m_listener->mutex);
        m_listener->changed = nullptr;
    }
    invoke_on_gtk([changes = m_changes] {
        GtkClipboard* board = clipboard();
        if (board && changes->handler) g_signal_handler_disconnect(board, changes->handler);
        changes->handler = 0;
    });
    if (!m_listener->connecting.load()) return;
    invoke_on_gtk([listener = m_listener] {
        GtkClipboard* board = clipboard();
        if (board && listener->handler) g_signal_handler_disconnect(board, listener->handler);
        listener->handler = 0;
    });
}

void GtkSystemClipboard::read_text(TextDone done) {
    with_board(std::move(done), [reader = m_reader, wayland = m_wayland_reader](GtkClipboard* board, TextDone cb) {
        // The answer comes from the selection owner, possibly another program. On X11 and Wayland a
        // reader's thread asks for it, and stops at the size bound; elsewhere GTK reads it whole
        // through the main loop and the bound is checked after.
        GdkDisplay* display = gtk_clipboard_get_display(board);
        if (x11_selection_display(display)) {
            reader->read_text(display_name(display), k_clipboard_max_read_bytes, k_read_timeout_ms, std::move(cb));
            return;
        }
        if (wayland_selection_display(display)) {
            wayland->read_text(display, k_clipboard_max_read_bytes, k_read_timeout_ms,
                               or_gtk_read(std::move(cb), [](GtkClipboard* b, TextDone answer) {
                                   gtk_read_text(b, std::move(answer));
                               }));
            return;
        }
        gtk_read_text(board, std::move(cb));
    });
}

void GtkSystemClipboard::write_text(std::string text, WriteDone done) {
    if (text.size() > static_cast<std::size_t>(G_MAXINT)) {
        if (done) done(fail("too_large", "clipboard: text over 2 GiB"));
        return;
    }
    with_board(std::move(done), [text = std::move(text), changes = m_changes](GtkClipboard* board, WriteDone cb) {
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        (void)own_write(*changes);
        if (cb) cb({});
    });
}

void GtkSystemClipboard::write_text_unless_changed(std::string text, std::uint64_t since, CountedWriteDone done) {
    if (text.size() > static_cast<std::size_t>(G_MAXINT)) {
        if (done) done(fail("too_large", "clipboard: text over 2 GiB"));
        return;
    }
    with_board(std::move(done), [text = std::move(text), since, changes = m_changes](GtkClipboard* board,
                                                                                   CountedWriteDone cb) {
        // Checked and written in one turn of the GTK thread, where every change is counted.
        if (changes->count.load() != since) {
            if (cb) cb(fail(std::string(k_clipboard_changed), "clipboard: changed since the count given"));
            return;
        }
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        const std::uint64_t count = own_write(*changes);
        if (cb) cb(count);
    });
}

std::optional<std::uint64_t> GtkSystemClipboard::change_count() const {
    // The handler is set on the GTK thread: before then, or without selection notices, there is no count.
    if (!m_changes->connected.load()) return std::nullopt;
    return m_changes->count.load();
}

void GtkSystemClipboard::write_secret_text(std::string text, WriteDone done) {
    if (text.size() > static_cast<std::size_t>(G_MAXINT)) {
        if (done) done(fail("too_large", "clipboard: text over 2 GiB"));
        return;
    }
    auto offered = std::make_shared<std::string>(std::move(text));
    with_board(std::move(done), [offered, changes = m_changes](GtkClipboard* board, WriteDone cb) {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, k_secret_text);
        gtk_target_list_add(list, gdk_atom_intern_static_string(k_clipboard_secret_hint_target.data()), 0, k_secret_hint);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        auto* owned = new std::string(*offered);
        explicit_bzero(offered->data(), offered->size());
        const bool taken = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), serve_secret,
                                                       forget_secret, owned);
        gtk_target_table_free(targets, count);
        if (!taken) {
            forget_secret(nullptr, owned);
            if (cb) cb(fail("unavailable", "clipboard: the text was not taken"));
            return;
        }
        (void)own_write(*changes);
        // No gtk_clipboard_set_can_store: a clipboard manager is not handed the secret at exit.
        if (cb) cb({});
    });
}

void GtkSystemClipboard::read_targets(TargetsDone done) {
    with_board(std::move(done), [reader = m_reader](GtkClipboard* board, TargetsDone cb) {
        // On X11 the reader's thread reads the list, never fetched past its bound; elsewhere GTK has
        // the list and the same bound applies before any name is looked at.
        GdkDisplay* display = gtk_clipboard_get_display(board);
        if (x11_selection_display(display)) {
            reader->read_targets(display_name(display), k_read_timeout_ms, std::move(cb));
            return;
        }
        gtk_clipboard_request_targets(
            board,
            [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
                std::unique_ptr<TargetsDone> answer(static_cast<TargetsDone*>(data));
                (*answer)(clipboard_target_names(atoms && count > 0 ? static_cast<std::size_t>(count) : 0,
                                                 [atoms](std::size_t i) {
                                                     gchar* name = gdk_atom_name(atoms[i]);
                                                     std::string out = name ? name : "";
                                                     g_free(name);
                                                     return out;
                                                 }));
            },
            new TargetsDone(std::move(cb)));
    });
}

void GtkSystemClipboard::read_target(std::string target, BytesDone done) {
    with_board(std::move(done), [reader = m_reader, wayland = m_wayland_reader,
                                  target = std::move(target)](GtkClipboard* board, BytesDone cb) {
        // As read_text: bounded on X11 and Wayland, checked after elsewhere.
        GdkDisplay* display = gtk_clipboard_get_display(board);
        if (x11_selection_display(display)) {
            reader->read(display_name(display), target, k_clipboard_max_read_bytes, k_read_timeout_ms, std::move(cb));
            return;
        }
        if (wayland_selection_display(display)) {
            wayland->read(display, target, k_clipboard_max_read_bytes, k_read_timeout_ms,
                          or_gtk_read(std::move(cb), [target](GtkClipboard* b, BytesDone answer) {
                              gtk_read_target(b, target, std::move(answer));
                          }));
            return;
        }
        gtk_read_target(board, target, std::move(cb));
    });
}

void GtkSystemClipboard::write_image(std::string bytes, WriteDone done) {
    auto decoded = decode_clipboard_picture(bytes);
    if (!decoded) {
        if (done) done(std::unexpected(decoded.error()));
        return;
    }
    if (decoded->png.size() > static_cast<std::size_t>(G_MAXINT)) {
        g_object_unref(decoded->pixbuf);
        if (done) done(fail("too_large", "clipboard: picture over 2 GiB"));
        return;
    }
    // The reference travels to the GTK thread; a dropped loop lets it go there too.
    auto picture = std::shared_ptr<OfferedPicture>(new OfferedPicture{decoded->pixbuf, std::move(decoded->png)},
                                                   [](OfferedPicture* p) { forget_picture(nullptr, p); });
    with_board(std::move(done), [picture, changes = m_changes](GtkClipboard* board, WriteDone cb) {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_image_targets(list, 0, TRUE);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        auto* owned = new OfferedPicture{GDK_PIXBUF(g_object_ref(picture->pixbuf)), picture->png};
        const bool taken = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), serve_picture,
                                                       forget_picture, owned);
        gtk_target_table_free(targets, count);
        if (!taken) {
            forget_picture(nullptr, owned);
            if (cb) cb(fail("unavailable", "clipboard: the picture was not taken"));
            return;
        }
        (void)own_write(*changes);
        gtk_clipboard_set_can_store(board, nullptr, 0);
        if (cb) cb({});
    });
}

void GtkSystemClipboard::write_files(std::vector<std::string> paths, WriteDone done) {
    write_files_tied(std::move(paths), std::move(done), {});
}

void GtkSystemClipboard::write_files_tied(std::vector<std::string> paths, WriteDone done,
                                          std::function<void()> replaced) {
    auto files = std::make_unique<OfferedFiles>();
    files->replaced = std::move(replaced);
    files->gnome_copied = "copy";
    for (const auto& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) {
            if (done) done(fail("invalid_path", path));
            return;
        }
        files->uri_list += std::string(uri) + "\r\n";
        files->gnome_copied += "\n" + std::string(uri);
        g_free(uri);
    }
    auto offered = std::shared_ptr<OfferedFiles>(files.release(), [](OfferedFiles* f) { delete f; });
    with_board(std::move(done), [offered, changes = m_changes](GtkClipboard* board, WriteDone cb) {
        static const GtkTargetEntry targets[] = {
            {const_cast<gchar*>("text/uri-list"), 0, k_uri_list},
            {const_cast<gchar*>("x-special/gnome-copied-files"), 0, k_gnome_copied},
            {const_cast<gchar*>("UTF8_STRING"), 0, k_plain},
        };
        auto* owned = new OfferedFiles(*offered);
        if (!gtk_clipboard_set_with_data(board, targets, G_N_ELEMENTS(targets), serve_files, forget_files, owned)) {
            delete owned;
            if (cb) cb(fail("unavailable", "clipboard: the file list was not taken"));
            return;
        }
        (void)own_write(*changes);
        if (cb) cb({});
    });
}

void GtkSystemClipboard::on_owner_change(std::function<void()> changed) {
    {
        std::lock_guard lock(m_listener->mutex);
        m_listener->changed = std::move(changed);
    }
    if (m_listener->connecting.exchange(true)) return;
    invoke_on_gtk([listener = m_listener] {
        GtkClipboard* board = clipboard();
        if (!board || listener->handler) return;
        listener->handler = g_signal_connect_data(board, "owner-change", G_CALLBACK(owner_changed),
                                                  new std::shared_ptr<Listener>(listener), drop_listener,
                                                  GConnectFlags(0));
    });
}

std::vector<std::string> clipboard_uri_list_paths(const std::string& uri_list) {
    std::vector<std::string> paths;
    std::size_t at = 0;
    while (at < uri_list.size()) {
        std::size_t end = uri_list.find('\n', at);
        if (end == std::string::npos) end = uri_list.size();
        std::string line = uri_list.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
        if (path) paths.emplace_back(path);
        g_free(path);
    }
    return paths;
}

}  // namespace velorn::platform
