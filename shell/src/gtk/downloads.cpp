// Downloads of every web view: the application's windows, and the windows and child views that show
// outside content. Unhandled, WebKit writes a download unasked into the Downloads folder (the home
// folder where none is set) under the name the page suggests, so a page could drop any number of
// files, of any size, there. Here each one waits for the user's save dialog and goes only where the
// user picks; a cancelled or dismissed dialog cancels it. A page that starts downloads in a loop
// would bury the user in dialogs: a window shows one save dialog at a time, and a download asked for
// while it is open is cancelled unasked. A download of a view of no window of ours (none has its
// label) asks each time, as before windows counted.

#include <cstdint>
#include <memory>

#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

// Tokens of save dialogs, so that a dialog's answer frees only the window it was opened for, not a
// window of the same label opened since. GTK thread.
std::uint64_t g_download_dialogs = 0;

// The suggested name without any folder part; a name that is only dots or empty becomes "indirilen".
std::string plain_name(const char* suggested) {
    std::unique_ptr<char, decltype(&g_free)> base(g_path_get_basename(suggested && *suggested ? suggested : "x"),
                                                 &g_free);
    std::string name = base.get();
    if (name.find_first_not_of('.') == std::string::npos || name == G_DIR_SEPARATOR_S) name = "indirilen";
    return name;
}

// The window a download's page sits in: the page's own, or the one its child view is laid over.
WindowRecord* download_window(Impl& impl, WebKitDownload* download) {
    const std::string label = label_of(webkit_download_get_web_view(download));
    if (label.empty()) return nullptr;
    if (WindowRecord* rec = impl.find(label)) return rec;
    if (ChildRecord* child = impl.find_child(label)) return impl.find(child->parent);
    return nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Its window asks already: refused.
    WindowRecord* rec = download_window(*impl, download);
    if (rec && rec->saving != 0) {
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::uint64_t token = ++g_download_dialogs;
    if (rec) rec->saving = token;
    FileDialogSpec spec;
    spec.title = "İndirilen dosyayı kaydet";
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    spec.default_path = folder ? folder : g_get_home_dir();
    spec.default_name = plain_name(suggested);
    g_object_ref(download);  // until the answer: the download waits for it
    impl->ask_save_path(std::move(spec), [impl, window = rec ? rec->label : std::string(), token,
                                          download](std::optional<std::string> picked) {
        if (WindowRecord* still = window.empty() ? nullptr : impl->find(window); still && still->saving == token)
            still->saving = 0;
        std::unique_ptr<char, decltype(&g_free)> uri(
            picked ? g_filename_to_uri(picked->c_str(), nullptr, nullptr) : nullptr, &g_free);
        if (uri) {
            webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked before replacing
            webkit_download_set_destination(download, uri.get());
        } else {
            webkit_download_cancel(download);
        }
        g_object_unref(download);
    });
    return TRUE;  // answered later, through the dialog
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

void GtkShell::Impl::ask_for_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
}

}  // namespace velorn::shell
