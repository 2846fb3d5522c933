// Native dialogs on the GTK thread, parented to the main window.

#include <cstdlib>

#include "shell/src/automation_picks.hpp"
#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

// Every dialog answers a list: empty for a cancel, one path unless it allows several.
using Done = std::function<void(std::vector<std::string>)>;
using Impl = GtkShell::Impl;

struct FileDialog {
    GtkFileChooserNative* native;
    std::shared_ptr<Done> done;
    FsScope* scope;
    GtkFileChooserAction action;
    Impl* impl;
    std::uint64_t id;
};

// A picked path joins the scope, as the user's own choice.
void allow_picked(FsScope* scope, GtkFileChooserAction action, const std::vector<std::string>& picked) {
    if (!scope) return;
    for (const auto& path : picked) {
        if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
            (void)scope->allow_directory(path, true);
        } else {
            (void)scope->allow_file(path);
        }
    }
}

// "*.[pP][dD][fF]": GTK 3's patterns match case-sensitively.
std::string any_case_pattern(const std::string& extension) {
    std::string out = "*.";
    for (char c : extension) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (lower != upper) {
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* d = static_cast<FileDialog*>(data);
    if (!d->impl->take_dialog(d->id)) return;  // dismissed at the exit, which frees it
    std::unique_ptr<FileDialog> owned(d);
    std::vector<std::string> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = names; it; it = it->next) {
            picked.emplace_back(static_cast<const char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(names);
    }
    allow_picked(d->scope, d->action, picked);
    g_object_unref(d->native);
    (*d->done)(std::move(picked));
}

// Under automation, the answer a harness queued (paths of one line split at tabs); none: show the
// real chooser.
std::optional<std::vector<std::string>> scripted_pick(const GtkShell::Impl& m, bool multiple) {
    if (!m.options.automation) return std::nullopt;
    const char* file = std::getenv(k_automation_picks_env);
    if (!file || !*file) return std::nullopt;
    auto line = take_automation_pick(file);
    if (!line) return std::nullopt;
    std::vector<std::string> out;
    if (!*line) return out;
    for (std::size_t start = 0;;) {
        const auto tab = (*line)->find('\t', start);
        out.push_back((*line)->substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos || !multiple) break;
        start = tab + 1;
    }
    return out;
}

void file_dialog(GtkShell::Impl& m, GtkFileChooserAction action, FileDialogSpec spec, bool multiple, Done done) {
    auto answer = std::make_shared<Done>(std::move(done));
    const auto id = m.open_dialog([answer] { (*answer)({}); });
    if (id == 0) return (*answer)({});
    on_gtk(m, [&m, id, action, multiple, spec = std::move(spec), answer]() mutable {
        if (auto scripted = scripted_pick(m, multiple)) {
            if (!m.take_dialog(id)) return;
            allow_picked(m.options.fs_scope, action, *scripted);
            return (*answer)(std::move(*scripted));
        }
        const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Kaydet" : "_Seç";
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(spec.title.c_str(), m.main_window(), action, accept, "_Vazgeç");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (spec.default_path) gtk_file_chooser_set_current_folder(chooser, spec.default_path->c_str());
        if (spec.default_name) gtk_file_chooser_set_current_name(chooser, spec.default_name->c_str());
        if (multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
        for (const auto& f : spec.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            std::string label = f.name;
            for (const auto& e : f.extensions) {
                gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
                if (f.name.empty()) label += (label.empty() ? "*." : ", *.") + e;
            }
            gtk_file_filter_set_name(filter, label.c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
        auto* d = new FileDialog{native, answer, m.options.fs_scope, action, &m, id};
        const bool open = m.set_dialog_dismiss(id, [d] {
            g_signal_handlers_disconnect_by_data(d->native, d);
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->native));
            g_object_unref(d->native);
            std::unique_ptr<FileDialog> owned(d);
            (*d->done)({});
        });
        if (!open) {
            g_object_unref(native);
            delete d;
            return;
        }
        g_signal_connect(native, "response", G_CALLBACK(on_file_response), d);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
}

}  // namespace

std::uint64_t GtkShell::Impl::open_dialog(std::function<void()> dismiss) {
    std::lock_guard lock(dialogs_mutex);
    if (dialogs_closed) return 0;
    const auto id = next_dialog++;
    open_dialogs.emplace(id, std::move(dismiss));
    return id;
}

bool GtkShell::Impl::set_dialog_dismiss(std::uint64_t id, std::function<void()> dismiss) {
    std::lock_guard lock(dialogs_mutex);
    auto it = open_dialogs.find(id);
    if (it == open_dialogs.end()) return false;
    it->second = std::move(dismiss);
    return true;
}

bool GtkShell::Impl::take_dialog(std::uint64_t id) {
    std::lock_guard lock(dialogs_mutex);
    return open_dialogs.erase(id) == 1;
}

void GtkShell::Impl::dismiss_dialog(std::uint64_t id) {
    std::function<void()> dismiss;
    {
        std::lock_guard lock(dialogs_mutex);
        auto it = open_dialogs.find(id);
        if (it == open_dialogs.end()) return;
        dismiss = std::move(it->second);
        open_dialogs.erase(it);
    }
    dismiss();
}

void GtkShell::Impl::close_dialogs() {
    std::map<std::uint64_t, std::function<void()>> open;
    {
        std::lock_guard lock(dialogs_mutex);
        dialogs_closed = true;
        open.swap(open_dialogs);
    }
    for (auto& [id, dismiss] : open) dismiss();
}

namespace {

// An open message dialog's state, owned by whichever of its answer and its dismissal comes first.
struct DialogsMessageBox {
    std::shared_ptr<std::function<void(bool)>> answer;
    GtkShell::Impl* impl;
    std::uint64_t id;
    std::function<bool()> ok_held;
    std::string held_text;
    GtkWidget* dialog;
    GtkWidget* ok;
    guint cue_timer = 0;
    bool cue_shown = false;

    // A held OK says why it does not answer (its tooltip, the dialog's secondary text) for as long as
    // the hold lasts.
    void cue(bool held) {
        held = held && !held_text.empty();
        if (held == cue_shown) return;
        cue_shown = held;
        gtk_widget_set_tooltip_text(ok, held ? held_text.c_str() : nullptr);
        if (held) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", held_text.c_str());
        } else {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), nullptr);
        }
    }
    // The hold (a peer's input) starts and ends without telling the dialog: it is looked at twice a second.
    void start_cue() {
        if (!ok_held || held_text.empty()) return;
        cue(ok_held());
        cue_timer = g_timeout_add(500, +[](gpointer data) -> gboolean {
            auto* b = static_cast<DialogsMessageBox*>(data);
            b->cue(b->ok_held());
            return G_SOURCE_CONTINUE;
        }, this);
    }
    void stop_cue() {
        if (cue_timer) g_source_remove(cue_timer);
        cue_timer = 0;
    }
};

}  // namespace

void GtkShell::message(MessageDialogSpec spec, std::function<void(bool ok)> done) {
    (void)message_closable(std::move(spec), std::move(done));
}

std::function<void()> GtkShell::message_closable(MessageDialogSpec spec, std::function<void(bool ok)> done) {
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    const auto id = m->open_dialog([answer] { (*answer)(false); });
    if (id == 0) {
        (*answer)(false);
        return [] {};
    }
    on_gtk(*m, [this, id, spec = std::move(spec), answer]() mutable {
        GtkMessageType type = spec.kind == MessageDialogSpec::Kind::Error     ? GTK_MESSAGE_ERROR
                              : spec.kind == MessageDialogSpec::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_QUESTION;
        GtkWidget* dialog = gtk_message_dialog_new(m->main_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                   "%s", spec.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
        // A long run without a blank (a command, a path) wraps too: word wrapping alone would widen the
        // dialog past the screen and leave the run's end, and the buttons, out of sight.
        GList* parts = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
        for (GList* p = parts; p; p = p->next)
            if (GTK_IS_LABEL(p->data)) gtk_label_set_line_wrap_mode(GTK_LABEL(p->data), PANGO_WRAP_WORD_CHAR);
        g_list_free(parts);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
        GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
        auto* box = new DialogsMessageBox{answer, m.get(), id, std::move(spec.ok_held), std::move(spec.ok_held_text), dialog, ok};
        const bool open = m->set_dialog_dismiss(id, [dialog, box] {
            g_signal_handlers_disconnect_by_data(dialog, box);
            box->stop_cue();
            gtk_widget_destroy(dialog);
            std::unique_ptr<DialogsMessageBox> owned(box);
            (*box->answer)(false);
        });
        if (!open) {
            gtk_widget_destroy(dialog);
            delete box;
            return;
        }
        g_signal_connect(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* b = static_cast<DialogsMessageBox*>(data);
                if (response == GTK_RESPONSE_OK && b->ok_held && b->ok_held()) {  // stays open, and says why
                    b->cue(true);
                    return;
                }
                if (!b->impl->take_dialog(b->id)) return;
                std::unique_ptr<DialogsMessageBox> owned(b);
                b->stop_cue();
                gtk_widget_destroy(GTK_WIDGET(d));
                (*b->answer)(response == GTK_RESPONSE_OK);
            }),
            box);
        box->start_cue();
        gtk_widget_show(dialog);
    });
    return [impl = m.get(), id] { on_gtk(*impl, [impl, id] { impl->dismiss_dialog(id); }); };
}

namespace {
Done first_of(std::function<void(std::optional<std::string>)> done) {
    return [done = std::move(done)](std::vector<std::string> picked) {
        done(picked.empty() ? std::nullopt : std::optional<std::string>(std::move(picked.front())));
    };
}
}  // namespace

void GtkShell::pick_folder(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    file_dialog(*m, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(spec), false, first_of(std::move(done)));
}

void GtkShell::pick_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    file_dialog(*m, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(spec), false, first_of(std::move(done)));
}

void GtkShell::pick_files(FileDialogSpec spec, std::function<void(std::vector<std::string>)> done) {
    file_dialog(*m, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(spec), true, std::move(done));
}

void GtkShell::save_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    m->ask_save_path(std::move(spec), std::move(done));
}

void GtkShell::Impl::ask_save_path(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    file_dialog(*this, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(spec), false, first_of(std::move(done)));
}

}  // namespace velorn::shell
