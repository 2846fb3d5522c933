#pragma once
// Key chords the desktop delivers to the application whatever window has the focus. On X11 through
// keybinder's passive grabs on the root window; other desktops have none, and say why.

#include <functional>
#include <memory>
#include <string>

#include "shell/include/app_loop.hpp"
#include "shell/include/windows.hpp"

namespace velorn::shell {

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    // Ready to bind, or the reason there is nothing to bind with (not an X11 display). Any thread.
    virtual ShellResult<> available() = 0;
    // Binds a GTK accelerator ("<Ctrl><Alt><Shift>1"); `pressed` runs on the GTK thread at each press.
    // Fails when the text does not parse or another client holds the chord. Any thread; waits for the
    // GTK thread.
    virtual ShellResult<> bind(const std::string& accelerator, std::function<void()> pressed) = 0;
    // Any thread; an accelerator not bound is ignored.
    virtual void unbind(const std::string& accelerator) = 0;
};

// keybinder on the GTK thread that `main` names.
std::unique_ptr<GlobalShortcuts> keybinder_global_shortcuts(MainThread& main);

}  // namespace velorn::shell
