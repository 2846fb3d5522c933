#pragma once
// Opaque RGBA pixels to PNG (8 bits per channel, colour type 6, not interlaced) or lossless WebP.

#include <cstdint>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

BridgeResult<std::string> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);
BridgeResult<std::string> encode_webp_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace velorn::app::ext
