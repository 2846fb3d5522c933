#pragma once
// Pictures for QR reading: PNG, JPEG, WebP and BMP, recognised by their leading bytes, decoded to 8-bit
// greyscale. The size in the header is checked before any pixel is decoded.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::qr {

// Above this many pixels (about a 7,000 × 7,000 picture) a picture is refused undecoded.
inline constexpr std::uint64_t k_max_pixels = 50'000'000;

inline constexpr std::string_view k_err_too_large = "görsel çok büyük";
inline constexpr std::string_view k_err_unreadable_prefix = "görsel okunamadı: ";

struct GreyPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // row by row, one byte per pixel
};

// Errors: "görsel çok büyük" over the pixel limit; "görsel okunamadı: <the decoder's message>".
Result<GreyPicture> decode_grey_picture(std::span<const std::uint8_t> file);

}  // namespace velorn::core::qr
