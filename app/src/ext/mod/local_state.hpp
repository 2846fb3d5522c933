#pragma once
// local.json: the signed-in user's folders, trigger run times, remembered link hosts and the extensions
// turned off on this device. Saved whole and atomically after every change; loaded when the user
// changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::ext {

// {"folders", "lastRun", "openHosts", "turnedOff"}, two-space indentation, no final line break.
std::string local_state_to_text(const LocalState& s);
// None when the text is no such object (a value of the wrong type, a key given twice); missing
// keys give empty maps, other keys are ignored.
std::optional<LocalState> local_state_from_text(std::string_view text);

// Writes the maps to the signed-in user's local.json. Nothing is written (and success answered) when
// nobody is signed in, or when the maps are not that user's yet (a switch whose load has not
// finished). A failed write leaves the file as it was and is returned; most writers drop it. Call
// without holding `state.mutex`.
Result<> ext_local_save(ExtState& state);

// Reads the user's local.json outside the lock and installs it, unless the user changed again
// meanwhile. A missing or malformed file gives empty maps.
void ext_local_load(ExtState& state, std::int64_t user_id, std::uint64_t generation);

// The session's token and service address (a session change stores them with its user).
struct ExtSessionKeys {
    core::secret_store::SecretText token;
    std::string api_base;  // without trailing "/"
};

// Wakes every question still waiting for the user's answer, unanswered, and refuses any asked later
// (the application is ending).
void ext_end_questions(ExtState& state);

// A session change: stores `keys` when given and, when the id differs from the stored one, the id,
// dropping the registry, the maps and the cached tokens, all under one hold of the state's lock; then
// loads the new user's file. Returns whether the user changed; `previous`, when given, gets the user
// signed in before, read under the same hold.
bool ext_switch_user(ExtState& state, std::optional<std::int64_t> user_id, const ExtSessionKeys* keys = nullptr,
                     std::optional<std::int64_t>* previous = nullptr);

}  // namespace velorn::app::ext
