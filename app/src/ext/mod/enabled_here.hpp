#pragma once
// The user's own switch of an installed extension on this device: turned off, it is not run here (its
// pages, frames, background and devices close as for any extension that is not enabled) until the user
// turns it on again; the service's record is left as it is. Kept in local.json's turnedOff.

#include <string>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::ext {

// Turns the installed extension `id` off (`enabled` false) or on again on this device: the registry
// entry and its private copies change at once, and the choice is saved before anything changes.
// Errors: "not_found" (no such install of the signed-in user, or a copy, which follows its owner),
// "dev_install" (a developer's folder, which is unloaded instead), or the save's failure, after which
// nothing changed.
Result<> ext_set_enabled_here(ExtState& state, const std::string& id, bool enabled);

}  // namespace velorn::app::ext
