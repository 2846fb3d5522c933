#pragma once
// Scene hotkeys as global shortcuts: the hotkey texts normalised, translated into the shell's
// accelerator form, and (re)registered so that the registered set matches the configuration. Runs one
// registration at a time: a start-up run and a save cannot leave grabs that nobody unregisters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/link/media/scenes/config.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

// Split at "+", parts trimmed, empty parts dropped, aliases (win, cmd, meta, super, command → Super;
// opt, option → Alt; control → Ctrl) replaced, joined with "+".
std::string scenes_hotkey_normalize(std::string_view text);

// The GTK accelerator of a hotkey text ("<Ctrl><Alt><Shift>1"); none for a key it has no name for.
std::optional<std::string> scenes_hotkey_accelerator(std::string_view text);

// True on a Wayland session, where no global shortcut can be bound.
bool scenes_on_wayland();

// Makes the registered shortcuts match the configuration as it stands when the call runs (a call that
// waited behind another never brings back an older one); reports nothing. On the GTK thread it does
// nothing while a run of another thread is under way (that one waits for the GTK thread).
void scenes_register_hotkeys(lib::App& app);

}  // namespace velorn::app::link::media::scenes
