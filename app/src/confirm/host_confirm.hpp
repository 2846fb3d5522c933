#pragma once
// The native confirmation question the core asks through the application's environment object: one
// dialog at a time (the confirmation broker's gate), parented to the main window, with a time-out that
// covers both the wait for the gate and the dialog.

#include "core/src/ctx/app_env.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::confirm {

// True only when the user picks the OK button in time; false for the other button, a dismissed dialog,
// a time-out, or when no confirmation broker is registered. Any thread.
core::ctx::Pending<bool> host_confirm(lib::App& app, core::ctx::ConfirmPrompt prompt);

}  // namespace velorn::app::confirm
