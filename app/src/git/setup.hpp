#pragma once
// The git client's step at start-up.

#include "app/src/lib/app.hpp"

namespace velorn::app::git {

// Registers the transport with libgit2 (once per process) and the feature as managed state.
void git_setup(lib::App& app);

}  // namespace velorn::app::git
