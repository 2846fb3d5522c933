#pragma once
// The secret store's start-up step.

#include "app/src/lib/app.hpp"

namespace velorn::app::secure::secrets {

// Registers the secret store (unless one is registered already) and starts "secrets-start", which
// queues the session token's move out of the legacy key store without waiting.
void secrets_start(lib::App& app);

}  // namespace velorn::app::secure::secrets
