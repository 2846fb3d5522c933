#pragma once
// The signed-out mark: a small state file in the data folder, written when the user signs out and
// removed when a token is stored again, so a start while signed out keeps what a sign-out ended
// (the LAN road among them) off until the next sign-in.

#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::auth_token {

inline constexpr std::string_view k_signed_out_file = "signed_out.json";

// Written through a temporary sibling and renamed over the target.
Result<> signed_out_mark(const std::filesystem::path& data_dir);
// Gone after a sign-in; a missing file is no failure.
Result<> signed_out_unmark(const std::filesystem::path& data_dir);
// Whether the last session of this computer ended in a sign-out (false without a data folder).
bool signed_out_marked(const std::filesystem::path& data_dir);

}  // namespace velorn::app::auth_token
