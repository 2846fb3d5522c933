#pragma once
// QR codes made in the test and written as PNG, JPEG, WebP and BMP files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::test {

struct Grey {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // 0 black, 255 white
};

// A QR code of `content` (bytes, 8-bit mode), 4 pixels a module, with a 4-module white border.
Grey qr_picture(std::string_view content);
// Two pictures side by side.
Grey side_by_side(const Grey& a, const Grey& b);
// A white picture.
Grey blank(std::uint32_t w, std::uint32_t h);

std::vector<std::uint8_t> write_png(const Grey& g);
std::vector<std::uint8_t> write_jpeg(const Grey& g);
// A progressive JPEG whose last scan comes `repeats` more times: each repeat is one more pass of the
// decoder over the whole picture.
std::vector<std::uint8_t> write_progressive_jpeg(const Grey& g, int repeats);
std::vector<std::uint8_t> write_webp(const Grey& g);
std::vector<std::uint8_t> write_bmp(const Grey& g);

std::string to_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace velorn::test
