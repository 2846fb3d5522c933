#pragma once
// Extensions' picture-in-picture windows: one per extension ("pip-" label of its id), showing the
// front end's "/pip/<id>/<page>" route that hosts the page in a frame; `ext:pip-closed` with the
// extension id when one goes.

#include <optional>
#include <string>

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::ext {

// 1 to 30 characters of lower-case ASCII letters, digits and "-".
bool pip_page_id_ok(const std::string& page);

// ext_pip_open, ext_pip_control.
void register_ext_pip_commands(lib::CommandTable& t);

// Closes the windows of extensions that may no longer run (not installed, disabled, blocked, failed):
// after a registry change or a change of user. Any thread; the closes are posted to the GTK thread.
void ext_pip_close_unusable(lib::App& app);

// The user asked to close an extension's window (its close button, the window manager): the close
// waits for its page ("ext:pip-close-asked" {askId}, answered by `ext_pip_close_reply` with "close", or
// with "asking" while it asks the user about unsaved changes, then "stay" or "close"). True keeps the
// window open for now. A page that has not answered within 2 s, and a second close while it asks,
// close the window.
bool ext_pip_close_requested(lib::App& app, const std::string& label);

// The window-event side: a destroyed extension window emits ext:pip-closed with its extension's id.
void ext_pip_window_destroyed(lib::App& app, const std::string& label);

}  // namespace velorn::app::ext
