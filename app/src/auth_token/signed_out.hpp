#pragma once
// The signed-out mark: a small state file in the data folder, written when the user signs out and
// removed when a token is stored again, so a start while signed out keeps what a sign-out ended
// (the LAN road among them) off until the next sign-in.

#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::auth_token {

inline constexpr std::string_view k_signed_out_file = "signed_out.json";

// Written through a temporary sibling and renamed over the target.
Result<> signed_out_mark(const std::filesystem::path& data_dir);
// Gone after a sign-in; a missing file is no failure.
Result<> signed_out_unmark(const std::filesystem::path& data_dir);
// Whether the last session of this computer ended in a sign-out (false without a data folder).
bool signed_out_marked(const std::filesystem::path& data_dir);
// Whether this run began signed out: the mark stands and no session token is stored. A mark beside
// a stored token (an older build's, or a sign-out or sign-in cut short) is removed. Decided once per
// run (the secret file read, the user's key not needed); later calls give the same answer.
bool signed_out_at_start(lib::App& app);

}  // namespace velorn::app::auth_token
