#pragma once
// The emergency stop: every remote connection to and from this device cut in one step. Sources:
// "chord" (the key chord or a scene window's action), "kvm" (the keyboard-and-mouse controller's own
// notice) and "indicator" (the indicator's Stop button).

#include <string>
#include <string_view>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::emergency {

inline constexpr std::string_view k_chord_text = "Ctrl+Alt+Shift+F12";

// Runs the stop on the calling thread; never fails and returns quickly (session closes run on their
// own tasks).
void link_emergency_stop_all(lib::App& app, std::string_view source);

// The application's own `kvm:notice` event: a payload object whose `code` is "emergency" stops
// everything with the source "kvm"; any other payload is ignored.
void emergency_on_kvm_notice(lib::App& app, const std::string& payload_json);

}  // namespace velorn::app::link::emergency
