#include "platform/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/linux/main_context.hpp"

namespace velorn::platform {
namespace {

using Paths = std::vector<std::filesystem::path>;

auto dialogs_no_display() { return fail("unavailable", "dialogs: no display"); }
auto dialogs_dropped() { return fail("unavailable", "dialogs: the GTK main loop has ended"); }

// Runs `show` on the GTK thread when a display is open; otherwise, or when the main loop ends first,
// answers `done` with an error.
template <class Done>
void on_gtk_with_display(Done done, std::function<void(Done)> show) {
    auto shared = std::make_shared<Done>(std::move(done));
    invoke_on_gtk(
        [shared, show = std::move(show)] {
            if (!gdk_display_get_default())
                (*shared)(dialogs_no_display());
            else
                show(std::move(*shared));
        },
        [shared] { (*shared)(dialogs_dropped()); });
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

void set_start_folder(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& folder) {
    if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
}

Paths chosen_paths(GtkFileChooser* chooser) {
    Paths out;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* l = files; l; l = l->next) {
        if (char* path = g_file_get_path(G_FILE(l->data))) {  // local files only
            out.emplace_back(path);
            g_free(path);
        }
    }
    g_slist_free_full(files, g_object_unref);
    return out;
}

using ChooserDone = std::function<void(Result<std::optional<Paths>>)>;

// Shows a native chooser; `answer` gets the chosen paths, or none when cancelled, and the chooser is
// released after it.
void run_chooser(GtkFileChooserNative* native, ChooserDone answer) {
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
    g_signal_connect_data(
        native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            Result<std::optional<Paths>> chosen = std::optional<Paths>();
            if (response == GTK_RESPONSE_ACCEPT) {
                Paths paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
                if (paths.empty())
                    chosen = fail("unsupported", "dialogs: the chosen location has no local path");
                else
                    chosen = std::optional<Paths>(std::move(paths));
            }
            ChooserDone run = std::move(*static_cast<ChooserDone*>(data));
            g_object_unref(dialog);  // emission holds its own reference until the handler returns
            run(std::move(chosen));
        }),
        new ChooserDone(std::move(answer)),
        [](gpointer data, GClosure*) { delete static_cast<ChooserDone*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// One path of the chooser's answer.
Result<std::optional<std::filesystem::path>> first_path(Result<std::optional<Paths>> chosen) {
    if (!chosen) return std::unexpected(std::move(chosen).error());
    if (!*chosen) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>((*chosen)->front());
}

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Info:
            return GTK_MESSAGE_INFO;
        case MessageKind::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageKind::Error:
            return GTK_MESSAGE_ERROR;
        case MessageKind::Question:
            return GTK_MESSAGE_QUESTION;
    }
    return GTK_MESSAGE_OTHER;
}

}  // namespace

void GtkDialogs::pick_folder(FolderRequest request, FolderDone done) {
    on_gtk_with_display<FolderDone>(std::move(done), [request = std::move(request)](FolderDone answer) {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        set_start_folder(GTK_FILE_CHOOSER(native), request.start_folder);
        run_chooser(native,
                    [answer = std::move(answer)](auto chosen) { answer(first_path(std::move(chosen))); });
    });
}

void GtkDialogs::pick_files(FilesRequest request, FilesDone done) {
    on_gtk_with_display<FilesDone>(std::move(done), [request = std::move(request)](FilesDone answer) {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_select_multiple(chooser, request.count == FileCount::Many);
        set_start_folder(chooser, request.start_folder);
        add_filters(chooser, request.filters);
        run_chooser(native, std::move(answer));
    });
}

void GtkDialogs::save_file(SaveRequest request, SaveDone done) {
    on_gtk_with_display<SaveDone>(std::move(done), [request = std::move(request)](SaveDone answer) {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        set_start_folder(chooser, request.start_folder);
        if (!request.suggested_name.empty())
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        add_filters(chooser, request.filters);
        run_chooser(native,
                    [answer = std::move(answer)](auto chosen) { answer(first_path(std::move(chosen))); });
    });
}

void GtkDialogs::message(MessageRequest request, MessageDone done) {
    on_gtk_with_display<MessageDone>(std::move(done), [request = std::move(request)](MessageDone answer) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(request.kind),
                                                   GTK_BUTTONS_NONE, "%s", request.title.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        if (!request.text.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.text.c_str());
        // Labels are the caller's plain texts, not mnemonics.
        auto add_button = [dialog](const std::string& label, gint response) {
            GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
            gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        };
        if (request.cancel_label) add_button(*request.cancel_label, GTK_RESPONSE_CANCEL);
        add_button(request.confirm_label, GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                MessageDone run = std::move(*static_cast<MessageDone*>(data));
                gtk_widget_destroy(GTK_WIDGET(d));
                run(response == GTK_RESPONSE_ACCEPT ? MessageAnswer::Confirmed : MessageAnswer::Cancelled);
            }),
            new MessageDone(std::move(answer)),
            [](gpointer data, GClosure*) { delete static_cast<MessageDone*>(data); }, GConnectFlags(0));
        gtk_widget_show(dialog);
    });
}

}  // namespace velorn::platform
