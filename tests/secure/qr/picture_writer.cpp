#include "tests/secure/qr/picture_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <qrencode.h>
#include <webp/encode.h>
// clang-format on

#include "core/src/secret_store/base64.hpp"

namespace velorn::test {

Grey qr_picture(std::string_view content) {
    QRcode* code = QRcode_encodeData(static_cast<int>(content.size()),
                                     reinterpret_cast<const unsigned char*>(content.data()), 0, QR_ECLEVEL_M);
    if (!code) throw std::runtime_error("qrencode failed");
    constexpr int scale = 4, border = 4;
    const int modules = code->width;
    Grey g;
    g.width = g.height = static_cast<std::uint32_t>((modules + 2 * border) * scale);
    g.pixels.assign(std::size_t{g.width} * g.height, 255);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code->data[y * modules + x] & 1)
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx)
                        g.pixels[std::size_t((y + border) * scale + dy) * g.width + (x + border) * scale +
                                 dx] = 0;
    QRcode_free(code);
    return g;
}

Grey side_by_side(const Grey& a, const Grey& b) {
    Grey g;
    g.width = a.width + b.width;
    g.height = std::max(a.height, b.height);
    g.pixels.assign(std::size_t{g.width} * g.height, 255);
    for (std::uint32_t y = 0; y < a.height; ++y)
        std::copy_n(&a.pixels[std::size_t{y} * a.width], a.width, &g.pixels[std::size_t{y} * g.width]);
    for (std::uint32_t y = 0; y < b.height; ++y)
        std::copy_n(&b.pixels[std::size_t{y} * b.width], b.width,
                    &g.pixels[std::size_t{y} * g.width + a.width]);
    return g;
}

Grey blank(std::uint32_t w, std::uint32_t h) {
    return Grey{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 255)};
}

std::vector<std::uint8_t> write_png(const Grey& g) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = g.width;
    image.height = g.height;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, g.pixels.data(), 0, nullptr))
        throw std::runtime_error("png size");
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, g.pixels.data(), 0, nullptr))
        throw std::runtime_error("png write");
    out.resize(size);
    return out;
}

namespace {

std::vector<std::uint8_t> encode_jpeg(const Grey& g, bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = g.width;
    c.image_height = g.height;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(&g.pixels[std::size_t{c.next_scanline} * g.width]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<std::uint8_t> out(buf, buf + size);
    jpeg_destroy_compress(&c);
    free(buf);
    return out;
}

// Where the last scan (its SOS marker) begins: markers are walked by their lengths, and a scan's
// coded data ends at the first 0xFF not followed by a stuffed 0x00 or a restart marker.
std::size_t last_scan_start(const std::vector<std::uint8_t>& f) {
    std::size_t last = 0;
    std::size_t i = 2;  // after SOI
    while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xD9) {
        const std::size_t len = (std::size_t{f[i + 2]} << 8) | f[i + 3];
        const bool sos = f[i + 1] == 0xDA;
        if (sos) last = i;
        i += 2 + len;
        if (!sos) continue;
        while (i + 1 < f.size() && !(f[i] == 0xFF && f[i + 1] != 0x00 && (f[i + 1] < 0xD0 || f[i + 1] > 0xD7))) ++i;
    }
    return last;
}

}  // namespace

std::vector<std::uint8_t> write_jpeg(const Grey& g) { return encode_jpeg(g, false); }

std::vector<std::uint8_t> write_progressive_jpeg(const Grey& g, int repeats) {
    std::vector<std::uint8_t> f = encode_jpeg(g, true);
    const std::size_t from = last_scan_start(f);
    const std::vector<std::uint8_t> scan(f.begin() + static_cast<std::ptrdiff_t>(from), f.end() - 2);  // less EOI
    for (int n = 0; n < repeats; ++n) f.insert(f.end() - 2, scan.begin(), scan.end());
    return f;
}

std::vector<std::uint8_t> write_webp(const Grey& g) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(g.pixels.size() * 3);
    for (auto p : g.pixels) rgb.insert(rgb.end(), {p, p, p});
    std::uint8_t* out = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(g.width), static_cast<int>(g.height),
                              static_cast<int>(g.width * 3), &out);
    if (size == 0) throw std::runtime_error("webp");
    std::vector<std::uint8_t> v(out, out + size);
    WebPFree(out);
    return v;
}

namespace {
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(x & 0xFF);
    v.push_back((x >> 8) & 0xFF);
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}
}  // namespace

std::vector<std::uint8_t> write_bmp(const Grey& g) {
    const std::uint32_t row = (g.width * 3 + 3) & ~3u;
    std::vector<std::uint8_t> v;
    v.push_back('B');
    v.push_back('M');
    put32(v, 54 + row * g.height);
    put32(v, 0);
    put32(v, 54);
    put32(v, 40);
    put32(v, g.width);
    put32(v, g.height);
    put16(v, 1);
    put16(v, 24);
    put32(v, 0);
    put32(v, row * g.height);
    put32(v, 2835);
    put32(v, 2835);
    put32(v, 0);
    put32(v, 0);
    for (std::uint32_t y = g.height; y-- > 0;) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
            const auto p = g.pixels[std::size_t{y} * g.width + x];
            v.insert(v.end(), {p, p, p});
        }
        v.resize(v.size() + (row - g.width * 3), 0);
    }
    return v;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
    return core::secret_store::b64_encode(bytes);
}

}  // namespace velorn::test
