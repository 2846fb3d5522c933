#pragma once
// The front end's files, embedded in the executable.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velorn::web {

struct RawAsset {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

struct Asset {
    std::string_view path;
    std::span<const unsigned char> bytes;
    std::string_view mime;
};

// Looks up a file by its path relative to the front end's root ("index.html", "js/app.js").
std::optional<Asset> find_asset(std::string_view path);

// The MIME type served for a file name, by its extension.
std::string_view mime_for(std::string_view path);

}  // namespace velorn::web
