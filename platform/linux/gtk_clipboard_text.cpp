#include "platform/linux/gtk_clipboard_text.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/linux/main_context.hpp"

namespace velorn::platform {
namespace {

// GTK thread only. None when GTK has no display open.
GtkClipboard* clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

auto no_display() { return fail("unavailable", "clipboard: no display"); }

auto dropped() { return fail("unavailable", "clipboard: the GTK main loop has ended"); }

}  // namespace

void GtkClipboardText::read_text(TextDone done) {
    auto shared = std::make_shared<TextDone>(std::move(done));
    invoke_on_gtk(
        [shared] {
            GtkClipboard* board = clipboard();
            if (!board) {
                (*shared)(no_display());
                return;
            }
            // The answer comes from the selection owner, possibly another program, through the main loop.
            gtk_clipboard_request_text(
                board,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<TextDone> cb(static_cast<TextDone*>(data));
                    if (text)
                        (*cb)(std::optional<std::string>(text));
                    else
                        (*cb)(std::optional<std::string>());
                },
                new TextDone(std::move(*shared)));
        },
        [shared] { (*shared)(dropped()); });
}

void GtkClipboardText::write_text(std::string text, WriteDone done) {
    auto shared = std::make_shared<WriteDone>(std::move(done));
    auto answer = [shared](Result<> r) {
        if (*shared) (*shared)(std::move(r));
    };
    invoke_on_gtk(
        [text = std::move(text), answer] {
            GtkClipboard* board = clipboard();
            if (!board) {
                answer(no_display());
                return;
            }
            if (text.size() > static_cast<std::size_t>(G_MAXINT)) {
                answer(fail("too_large", "clipboard: text over 2 GiB"));
                return;
            }
            gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
            answer({});
        },
        [answer] { answer(dropped()); });
}

}  // namespace velorn::platform
