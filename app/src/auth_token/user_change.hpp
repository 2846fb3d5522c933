#pragma once
// The signed-in user as the parts that learn it report it: the extensions' session (`ext_session`)
// and the sync engine's binding (`sync_bind_user`). Whichever reports another user first ends what
// belonged to the previous one, once: the assistant's jobs and its read grants, the Secure Area and
// vault keys that user unlocked, and clipboard sync's memory of that user's last clip.

#include <cstdint>
#include <optional>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::auth_token {

// `user`: the signed-in user's id, or none when the reporter names no user. True when it differs
// from the last one reported since the start or the last sign-out, which then ended as said above;
// the first report after either ends nothing.
bool user_reported(lib::App& app, std::optional<std::int64_t> user);
// Signed out: the sign-out ended the user's state itself; the next report ends nothing.
void user_signed_out(lib::App& app);

}  // namespace velorn::app::auth_token
