// Native dialogs on the GTK thread, parented to the main window.

#include <cstdlib>

#include "shell/src/automation_picks.hpp"
#include "shell/src/gtk_impl.hpp"

namespace velorn::shell {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

struct FileDialog {
    GtkFileChooserNative* native;
    Done done;
    FsScope* scope;
    GtkFileChooserAction action;
};

// A picked path joins the scope, as the user's own choice.
void allow_picked(FsScope* scope, GtkFileChooserAction action, const std::optional<std::string>& picked) {
    if (!picked || !scope) return;
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        (void)scope->allow_directory(*picked, true);
    } else {
        (void)scope->allow_file(*picked);
    }
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<FileDialog> d(static_cast<FileDialog*>(data));
    std::optional<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = name;
            g_free(name);
        }
    }
    allow_picked(d->scope, d->action, picked);
    g_object_unref(d->native);
    d->done(std::move(picked));
}

// Under automation, the answer a harness queued; none: show the real chooser.
std::optional<std::optional<std::string>> scripted_pick(const GtkShell::Impl& m) {
    if (!m.options.automation) return std::nullopt;
    const char* file = std::getenv(k_automation_picks_env);
    if (!file || !*file) return std::nullopt;
    return take_automation_pick(file);
}

void file_dialog(GtkShell::Impl& m, GtkFileChooserAction action, FileDialogSpec spec, Done done) {
    on_gtk(m, [&m, action, spec = std::move(spec), done = std::move(done)]() mutable {
        if (auto scripted = scripted_pick(m)) {
            allow_picked(m.options.fs_scope, action, *scripted);
            return done(std::move(*scripted));
        }
        const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Kaydet" : "_Seç";
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(spec.title.c_str(), m.main_window(), action, accept, "_Vazgeç");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (spec.default_path) gtk_file_chooser_set_current_folder(chooser, spec.default_path->c_str());
        if (spec.default_name) gtk_file_chooser_set_current_name(chooser, spec.default_name->c_str());
        auto* d = new FileDialog{native, std::move(done), m.options.fs_scope, action};
        g_signal_connect(native, "response", G_CALLBACK(on_file_response), d);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
}

}  // namespace

void GtkShell::message(MessageDialogSpec spec, std::function<void(bool ok)> done) {
    on_gtk(*m, [this, spec = std::move(spec), done = std::move(done)]() mutable {
        GtkMessageType type = spec.kind == MessageDialogSpec::Kind::Error     ? GTK_MESSAGE_ERROR
                              : spec.kind == MessageDialogSpec::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_QUESTION;
        GtkWidget* dialog = gtk_message_dialog_new(m->main_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                   "%s", spec.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
        auto* boxed = new std::function<void(bool)>(std::move(done));
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                std::unique_ptr<std::function<void(bool)>> cb(static_cast<std::function<void(bool)>*>(data));
                gtk_widget_destroy(GTK_WIDGET(d));
                (*cb)(response == GTK_RESPONSE_OK);
            }),
            boxed);
        gtk_widget_show(dialog);
    });
}

void GtkShell::pick_folder(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    file_dialog(*m, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(spec), std::move(done));
}

void GtkShell::pick_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    file_dialog(*m, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(spec), std::move(done));
}

void GtkShell::save_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    file_dialog(*m, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(spec), std::move(done));
}

}  // namespace velorn::shell
