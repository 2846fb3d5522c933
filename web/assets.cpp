#include "web/assets.hpp"

#include <array>
#include <utility>

namespace velorn::web {

extern const RawAsset k_assets[];

std::string_view mime_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> k_types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".webp", "image/webp"},
    }};
    for (const auto& [ext, type] : k_types) {
        if (path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
    for (const RawAsset* a = k_assets; a->path != nullptr; ++a) {
        if (path == a->path) return Asset{a->path, {a->data, a->size}, mime_for(path)};
    }
    return std::nullopt;
}

}  // namespace velorn::web
