#pragma once
// The keys a signed-in user unlocked go when that user signs out or another signs in.

#include "app/src/lib/app.hpp"

namespace velorn::app::secure::area {

// Locks the Secure Area (its key, a set-up or grant under way and the open secure session's files
// are wiped) and forgets every unlocked vault key.
void forget_user_keys(lib::App& app);

}  // namespace velorn::app::secure::area
