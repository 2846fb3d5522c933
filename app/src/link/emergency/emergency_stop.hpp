#pragma once
// The emergency stop: every remote connection to and from this device cut in one step. Sources:
// "chord" (the key chord or a scene window's action), "kvm" (the keyboard-and-mouse controller's own
// notice) and "indicator" (the indicator's Stop button).

#include <functional>
#include <string>
#include <string_view>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::emergency {

inline constexpr std::string_view k_chord_text = "Ctrl+Alt+Shift+F12";

// Runs the stop on the calling thread; never fails and returns quickly (session closes and the
// keyboard-and-mouse stop run on their own tasks).
void link_emergency_stop_all(lib::App& app, std::string_view source);

// What the keyboard-and-mouse controller stops (its sessions, the relay included), run first by every
// stop. None until that controller is installed.
void emergency_set_kvm_stop_hook(std::function<void()> hook);

// The application's own `kvm:notice` event: a payload object whose `code` is "emergency" stops
// everything with the source "kvm"; any other payload is ignored.
void emergency_on_kvm_notice(lib::App& app, const std::string& payload_json);

}  // namespace velorn::app::link::emergency
