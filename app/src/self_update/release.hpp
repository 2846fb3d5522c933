#pragma once
// The release document the update endpoint serves, and versions compared as numbers.
//
//   {"version": "0.4.0", "url": "https://.../velorn-0.4.0.AppImage", "signature": "<.minisig text>",
//    "platforms": {"linux-x86_64": {"url": ..., "signature": ...}}}
//
// The entry for this platform wins over the top-level url and signature. The package's trusted comment
// must hold the word "version:<version>", so a signed package cannot be announced as another version.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::self_update {

struct Release {
    std::string version;    // as the endpoint announced it
    std::string url;        // https only
    std::string signature;  // the text of the package's .minisig file
};

// Errors: "update_invalid" with what was wrong.
Result<Release> parse_release(std::string_view json_text, std::string_view platform_key);

// "1.2.3" (an optional leading 'v', one to four numeric parts); none for anything else.
std::optional<std::array<unsigned long long, 4>> parse_version(std::string_view text);
// Whether `candidate` is a valid version above `running`.
bool version_newer(std::string_view candidate, std::string_view running);
// Whether a trusted comment names `version` as one of its blank-separated words "version:<version>".
bool comment_names_version(std::string_view comment, std::string_view version);

}  // namespace velorn::app::self_update
