#pragma once
// Reading the text of a `velorn.json` into a `Manifest`, without validating it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/src/ext/manifest.hpp"

namespace velorn::core::ext {

struct ManifestReadError {
    std::string message;  // "missing field `id`", "invalid type: map, expected a string", ...
    std::string field;    // where it stopped: "pages[0].title.tr"; empty at the top
    std::size_t line = 0;
    std::size_t column = 0;
    // "<message> at line L column C"
    std::string text() const;
};

// Object form or positional form; only white space may follow the value.
std::expected<Manifest, ManifestReadError> manifest_read(std::string_view text);

}  // namespace velorn::core::ext
