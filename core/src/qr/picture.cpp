#include "core/src/qr/picture.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off
#include <png.h>
#include <jpeglib.h>
#include <webp/decode.h>
#include <stb/stb_image.h>
// clang-format on

namespace velorn::core::qr {
namespace {

enum class Format { Png, Jpeg, Webp, Bmp, Unknown };

Format sniff(std::span<const std::uint8_t> f) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
        if (f.size() < at + magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
    if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::Webp;
    if (starts({'B', 'M'})) return Format::Bmp;
    return Format::Unknown;
}

std::unexpected<Error> unreadable(std::string_view why) {
    return fail(Error::message(std::string(k_err_unreadable_prefix) + std::string(why)));
}

Result<> check_size(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return unreadable("empty picture");
    if (w * h > k_max_pixels) return fail(Error::message(std::string(k_err_too_large)));
    return {};
}

Result<GreyPicture> decode_png(std::span<const std::uint8_t> f) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, f.data(), f.size())) {
        std::string why = image.message;
        png_image_free(&image);
        return unreadable(why);
    }
    if (auto ok = check_size(image.width, image.height); !ok) {
        png_image_free(&image);
        return std::unexpected(ok.error());
    }
    image.format = PNG_FORMAT_GRAY;
    GreyPicture out{image.width, image.height, {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    png_color white{255, 255, 255};
    // Transparent parts count as white paper.
    if (!png_image_finish_read(&image, &white, out.pixels.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return unreadable(why);
    }
    return out;
}

// A progressive JPEG may repeat its scans without end, each one a pass over the whole picture; real
// encoders write about ten.
constexpr int k_max_jpeg_scans = 100;
// The decoder's own memory: a progressive picture keeps every coefficient, 2 bytes for each sample,
// which for three full-size components at the pixel limit is 300 MB.
constexpr long k_max_jpeg_memory = 320L << 20;

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Called as the decoder reads on: past the scan limit it ends the decoding like an error.
void jpeg_progress(j_common_ptr cinfo) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number <= k_max_jpeg_scans) return;
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", k_max_jpeg_scans);
    std::longjmp(e->jump, 1);
}

Result<GreyPicture> decode_jpeg(std::span<const std::uint8_t> f) {
    // Nothing with a destructor is created between setjmp and the last libjpeg call.
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    jpeg_progress_mgr progress{};
    GreyPicture out;
    bool too_large = false;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return unreadable(err.message);
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = k_max_jpeg_memory;
    progress.progress_monitor = jpeg_progress;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, f.data(), static_cast<unsigned long>(f.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.image_width == 0 || cinfo.image_height == 0 ||
        std::uint64_t{cinfo.image_width} * cinfo.image_height > k_max_pixels) {
        too_large = cinfo.image_width != 0 && cinfo.image_height != 0;
        jpeg_destroy_decompress(&cinfo);
        if (too_large) return fail(Error::message(std::string(k_err_too_large)));
        return unreadable("empty picture");
    }
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.pixels.resize(std::size_t{out.width} * out.height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + std::size_t{cinfo.output_scanline} * out.width;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// ITU-R BT.601 luma over white for transparent pixels.
std::uint8_t grey_over_white(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    const unsigned y = (299u * r + 587u * g + 114u * b + 500u) / 1000u;
    return static_cast<std::uint8_t>((y * a + 255u * (255u - a) + 127u) / 255u);
}

Result<GreyPicture> decode_webp(std::span<const std::uint8_t> f) {
    int w = 0, h = 0;
    if (!WebPGetInfo(f.data(), f.size(), &w, &h)) return unreadable("invalid WebP header");
    VL_TRY(check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
    std::uint8_t* rgba = WebPDecodeRGBA(f.data(), f.size(), &w, &h);
    if (!rgba) return unreadable("invalid WebP data");
    GreyPicture out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    out.pixels.resize(std::size_t{out.width} * out.height);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const std::uint8_t* p = rgba + 4 * i;
        out.pixels[i] = grey_over_white(p[0], p[1], p[2], p[3]);
    }
    WebPFree(rgba);
    return out;
}

Result<GreyPicture> decode_bmp(std::span<const std::uint8_t> f) {
    if (f.size() > static_cast<std::size_t>(INT32_MAX))
        return fail(Error::message(std::string(k_err_too_large)));
    int w = 0, h = 0, comp = 0;
    const int len = static_cast<int>(f.size());
    if (!stbi_info_from_memory(f.data(), len, &w, &h, &comp)) return unreadable(stbi_failure_reason());
    VL_TRY(check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
    stbi_uc* grey = stbi_load_from_memory(f.data(), len, &w, &h, &comp, 1);
    if (!grey) return unreadable(stbi_failure_reason());
    GreyPicture out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
    out.pixels.assign(grey, grey + std::size_t{out.width} * out.height);
    stbi_image_free(grey);
    return out;
}

}  // namespace

Result<GreyPicture> decode_grey_picture(std::span<const std::uint8_t> file) {
    switch (sniff(file)) {
        case Format::Png:
            return decode_png(file);
        case Format::Jpeg:
            return decode_jpeg(file);
        case Format::Webp:
            return decode_webp(file);
        case Format::Bmp:
            return decode_bmp(file);
        case Format::Unknown:
            break;
    }
    return unreadable("unsupported picture format (PNG, JPEG, WebP or BMP expected)");
}

}  // namespace velorn::core::qr
