#include "app/src/ext/pdf/image.hpp"

#include <png.h>
#include <webp/encode.h>

namespace velorn::app::ext {

BridgeResult<std::string> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                          std::uint32_t height) {
    if (rgba.size() < static_cast<std::size_t>(width) * height * 4) return bridge_fail("error", "görüntü oluşturulamadı");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
        return bridge_fail("error", image.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
        return bridge_fail("error", image.message);
    out.resize(size);
    return out;
}

BridgeResult<std::string> encode_webp_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                           std::uint32_t height) {
    if (rgba.size() < static_cast<std::size_t>(width) * height * 4) return bridge_fail("error", "görüntü oluşturulamadı");
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                 static_cast<int>(width * 4), &out);
    if (n == 0 || !out) return bridge_fail("error", "WebP kodlanamadı");
    std::string bytes(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return bytes;
}

}  // namespace velorn::app::ext
