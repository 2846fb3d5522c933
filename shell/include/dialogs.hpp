#pragma once
// Native dialogs, parented to the main window. Every answer arrives on the GTK thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velorn::shell {

struct MessageDialogSpec {
    std::string title;
    std::string message;
    std::string ok_label;
    std::string cancel_label;
    enum class Kind { Info, Warning, Error } kind = Kind::Info;
    // While it answers true, the OK button does not answer (the input may not be the user's): the dialog
    // stays open. The other button and a dismissal still answer. Called on the GTK thread.
    std::function<bool()> ok_held;
    // Why a held OK does not answer: while the hold lasts, the OK button's tooltip and the dialog's
    // secondary text.
    std::string ok_held_text;
};

// A filter of a file dialog: a name (may be empty) and file-name extensions without the dot, matched
// without regard to case.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogSpec {
    std::string title;
    std::optional<std::string> default_path;  // folder to start in, or for saving a full path
    std::optional<std::string> default_name;  // for saving
    std::vector<FileFilter> filters;          // none: every file
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // True when the user picks the OK button; false for the other button or a dismissed dialog.
    virtual void message(MessageDialogSpec spec, std::function<void(bool ok)> done) = 0;
    // As `message`; the function returned closes the dialog from any thread while it is open, as if
    // dismissed (`done` gets false), and does nothing once it was answered. Dialogs that cannot close
    // one leave it to the user.
    virtual std::function<void()> message_closable(MessageDialogSpec spec, std::function<void(bool ok)> done) {
        message(std::move(spec), std::move(done));
        return [] {};
    }
    // The picked path, or none when the user cancels. Picked paths join the file-system scope.
    virtual void pick_folder(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) = 0;
    virtual void pick_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) = 0;
    // Several files at once, in the dialog's order; empty when the user cancels.
    virtual void pick_files(FileDialogSpec spec, std::function<void(std::vector<std::string>)> done) {
        pick_file(std::move(spec), [done = std::move(done)](std::optional<std::string> picked) {
            done(picked ? std::vector<std::string>{std::move(*picked)} : std::vector<std::string>{});
        });
    }
    virtual void save_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace velorn::shell
