#pragma once
// link.json: the link settings that are not per peer. One setting, `lockSecureOnView` (default on):
// granting a peer the screen locks the Secure Area. Read once per process; a later change of the file
// takes effect at the next start.

#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::core::link::settings {

inline constexpr const char* k_link_settings_file = "link.json";

struct LinkSettings {
    bool lock_secure_on_view = true;
    bool operator==(const LinkSettings&) const = default;
};

// Reads `folder`/link.json. Missing, unreadable or invalid in any way (not a JSON object, the member
// not a boolean or given twice, text after the object): the defaults.
LinkSettings read_link_settings(const std::filesystem::path& folder);

// Writes `folder`/link.json atomically. For tools and tests; the process-wide value keeps what it read.
Result<> write_link_settings(const std::filesystem::path& folder, const LinkSettings& settings);

// Loads the process-wide settings from `folder` unless they are loaded already (the first call wins).
void ensure_link_settings(const std::filesystem::path& folder);

// `lockSecureOnView`: true until ensure_link_settings has run.
bool link_settings();

}  // namespace velorn::core::link::settings
