#pragma once
// The Secure Area's step of the application's setup hook.

#include "app/src/lib/app.hpp"

namespace velorn::app::secure::area {

// Registers the Secure Area's state (locked, no service base) and its face for staged uploads, and
// sweeps the temporary files an earlier run left, once, on the blocking pool.
void secure_setup(lib::App& app);

}  // namespace velorn::app::secure::area
