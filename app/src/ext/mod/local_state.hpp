#pragma once
// local.json: the signed-in user's folders, trigger run times and remembered link hosts. Saved whole
// and atomically after every change; loaded when the user changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/mod/ext_state.hpp"

namespace velorn::app::ext {

// {"folders", "lastRun", "openHosts"}, two-space indentation, no final line break.
std::string local_state_to_text(const LocalState& s);
// None when the text is no such object (a value of the wrong type, a key given twice); missing
// keys give empty maps, other keys are ignored.
std::optional<LocalState> local_state_from_text(std::string_view text);

// Writes the maps to the signed-in user's local.json. Nothing is written when nobody is signed in,
// or when the maps are not that user's yet (a switch whose load has not finished). Failures are
// dropped. Call without holding `state.mutex`.
void ext_local_save(ExtState& state);

// Reads the user's local.json outside the lock and installs it, unless the user changed again
// meanwhile. A missing or malformed file gives empty maps.
void ext_local_load(ExtState& state, std::int64_t user_id, std::uint64_t generation);

// The user part of a session change: when the id differs from the stored one, stores it, drops the
// registry and the maps, and loads the new user's file. Returns whether the user changed.
bool ext_switch_user(ExtState& state, std::optional<std::int64_t> user_id);

}  // namespace velorn::app::ext
