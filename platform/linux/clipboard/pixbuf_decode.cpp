// The size of a PNG, JPEG, BMP, GIF or WebP is read from its header by a small parser of its own; a
// probe reads only the header of any other format (fed in small pieces, stopped as soon as the size
// is known). Only a picture within the cap is then decoded in full.

#include "platform/linux/clipboard/pixbuf_decode.hpp"

#include "platform/include/clipboard.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace velorn::platform {

namespace {

struct PixbufProbe {
    int width = -1;
    int height = -1;
    std::string type;  // the loader's name for the format
};

void pixbuf_size_prepared(GdkPixbufLoader*, int width, int height, gpointer data) {
    auto* probe = static_cast<PixbufProbe*>(data);
    probe->width = width;
    probe->height = height;
}

std::unexpected<Error> pixbuf_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return fail("image_decode", text);
}

// Feeds `bytes` to a new loader, for the format `type` or, without it, the one the loader sniffs; with
// `probe`, stops once the loader knows the size.
Result<GdkPixbufLoader*> pixbuf_feed(std::string_view bytes, PixbufProbe* probe, const char* type) {
    GdkPixbufLoader* loader = nullptr;
    if (type) {
        GError* error = nullptr;
        loader = gdk_pixbuf_loader_new_with_type(type, &error);
        if (!loader) return pixbuf_error(error, "the image's format is not supported");
    } else {
        loader = gdk_pixbuf_loader_new();
    }
    if (probe) g_signal_connect(loader, "size-prepared", G_CALLBACK(pixbuf_size_prepared), probe);
    constexpr std::size_t probe_piece = 256;
    std::size_t at = 0;
    while (at < bytes.size() && !(probe && probe->width >= 0)) {
        const std::size_t len = probe ? std::min(probe_piece, bytes.size() - at) : bytes.size() - at;
        GError* error = nullptr;
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), len, &error)) {
            gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
            return pixbuf_error(error, "the image does not decode");
        }
        at += len;
    }
    return loader;
}

bool pixbuf_is_png(std::string_view bytes) { return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }

std::uint32_t pixbuf_be32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// A PNG's size straight from its header chunk, which comes first: the loader would take in every
// chunk before the pixels first, and takes a large one fed in small writes in time that grows with
// the square of its size.
std::optional<PixbufProbe> png_header_size(std::string_view bytes) {
    if (!pixbuf_is_png(bytes) || bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    const std::uint32_t width = pixbuf_be32(bytes, 16);
    const std::uint32_t height = pixbuf_be32(bytes, 20);
    // The PNG reader refuses a side over a million pixels: no size, as the loader would say.
    constexpr std::uint32_t reader_side_max = 1'000'000;
    if (width > reader_side_max || height > reader_side_max) return PixbufProbe{-1, -1, "png"};
    return PixbufProbe{static_cast<int>(width), static_cast<int>(height), "png"};
}

std::uint32_t pixbuf_le16(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

std::uint32_t pixbuf_le32(std::string_view bytes, std::size_t at) {
    return pixbuf_le16(bytes, at) | (pixbuf_le16(bytes, at + 2) << 16);
}

std::uint32_t pixbuf_be16(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

constexpr PixbufProbe k_no_size{-1, -1};

PixbufProbe probe_of(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return k_no_size;
    return PixbufProbe{static_cast<int>(width), static_cast<int>(height)};
}

// A JPEG's size from its first frame header, stepping over the segments before it by their lengths.
PixbufProbe jpeg_header_size(std::string_view bytes) {
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) != 0xFF) return k_no_size;
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length of their own
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return k_no_size;  // end, or scan data, before any frame
        const std::uint32_t length = pixbuf_be16(bytes, at + 2);
        if (length < 2) return k_no_size;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 7 || at + 9 > bytes.size()) return k_no_size;
            const std::uint32_t height = pixbuf_be16(bytes, at + 5);
            const std::uint32_t width = pixbuf_be16(bytes, at + 7);
            // The JPEG reader refuses a side over 65,500 pixels.
            constexpr std::uint32_t reader_side_max = 65'500;
            if (width > reader_side_max || height > reader_side_max) return k_no_size;
            return probe_of(width, height);
        }
        at += 2 + length;
    }
    return k_no_size;
}

// A BMP's size from its info header: the old 12-byte form or any of the later ones; a negative height
// is a picture stored top-down.
PixbufProbe bmp_header_size(std::string_view bytes) {
    if (bytes.size() < 18) return k_no_size;
    const std::uint32_t info = pixbuf_le32(bytes, 14);
    if (info == 12) {
        if (bytes.size() < 22) return k_no_size;
        return probe_of(pixbuf_le16(bytes, 18), pixbuf_le16(bytes, 20));
    }
    if (info < 40 || bytes.size() < 26) return k_no_size;
    const auto width = static_cast<std::int32_t>(pixbuf_le32(bytes, 18));
    const auto height = static_cast<std::int32_t>(pixbuf_le32(bytes, 22));
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    return probe_of(width, rows);
}

// A GIF's size: its logical screen, or more when its first frame reaches past it. Extension blocks
// before the frame are stepped over by their sub-block lengths.
PixbufProbe gif_header_size(std::string_view bytes) {
    if (bytes.size() < 13) return k_no_size;
    std::int64_t width = pixbuf_le16(bytes, 6);
    std::int64_t height = pixbuf_le16(bytes, 8);
    const auto flags = static_cast<unsigned char>(bytes[10]);
    std::size_t at = 13;
    if (flags & 0x80) at += 3u * (2u << (flags & 0x07));
    while (at < bytes.size()) {
        const auto block = static_cast<unsigned char>(bytes[at]);
        if (block == 0x2C) {
            if (at + 9 > bytes.size()) break;
            width = std::max<std::int64_t>(width, pixbuf_le16(bytes, at + 1) + pixbuf_le16(bytes, at + 5));
            height = std::max<std::int64_t>(height, pixbuf_le16(bytes, at + 3) + pixbuf_le16(bytes, at + 7));
            break;
        }
        if (block != 0x21) break;  // the trailer, or not a GIF block
        at += 2;
        while (at < bytes.size()) {
            const auto sub = static_cast<unsigned char>(bytes[at]);
            at += 1 + sub;
            if (sub == 0) break;
        }
    }
    return probe_of(width, height);
}

// A WebP's size from its first chunk: lossy ("VP8 "), lossless ("VP8L") or extended ("VP8X").
PixbufProbe webp_header_size(std::string_view bytes) {
    if (bytes.size() < 25) return k_no_size;
    const std::string_view chunk = bytes.substr(12, 4);
    if (chunk == "VP8L") {
        if (static_cast<unsigned char>(bytes[20]) != 0x2F) return k_no_size;
        const std::uint32_t bits = pixbuf_le32(bytes, 21);
        return probe_of((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (bytes.size() < 30) return k_no_size;
    if (chunk == "VP8 ") {
        if (bytes.substr(23, 3) != std::string_view("\x9d\x01\x2a", 3)) return k_no_size;
        return probe_of(pixbuf_le16(bytes, 26) & 0x3FFF, pixbuf_le16(bytes, 28) & 0x3FFF);
    }
    if (chunk == "VP8X") {
        const std::uint32_t width = pixbuf_le16(bytes, 24) | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[26])) << 16);
        const std::uint32_t height = pixbuf_le16(bytes, 27) | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[29])) << 16);
        return probe_of(std::int64_t{width} + 1, std::int64_t{height} + 1);
    }
    return k_no_size;
}

// The size written in the header of a format the loader would take by the same signature; none for
// other formats, which the loader is asked.
std::optional<PixbufProbe> header_size(std::string_view bytes) {
    const auto as = [](PixbufProbe probe, const char* type) {
        probe.type = type;
        return probe;
    };
    if (auto png = png_header_size(bytes)) return png;
    if (bytes.starts_with("\xFF\xD8")) return as(jpeg_header_size(bytes), "jpeg");
    if (bytes.starts_with("BM")) return as(bmp_header_size(bytes), "bmp");
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return as(gif_header_size(bytes), "gif");
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return as(webp_header_size(bytes), "webp");
    return std::nullopt;
}

}  // namespace

Result<GdkPixbuf*> decode_image_capped(std::string_view bytes, std::uint64_t max_pixels) {
    if (bytes.empty()) return fail("image_decode", "no image data");
    PixbufProbe probe;
    if (auto header = header_size(bytes)) {
        probe = *header;
    } else {
        GdkPixbufLoader* probing = VL_TRY(pixbuf_feed(bytes, &probe, nullptr));
        if (GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(probing)) {
            gchar* name = gdk_pixbuf_format_get_name(format);
            if (name) probe.type = name;
            g_free(name);
        }
        gdk_pixbuf_loader_close(probing, nullptr);
        g_object_unref(probing);
    }
    if (probe.width <= 0 || probe.height <= 0) return fail("image_decode", "the image has no size");
    if (static_cast<std::uint64_t>(probe.width) * static_cast<std::uint64_t>(probe.height) > max_pixels) {
        return fail("image_too_large", std::to_string(probe.width) + "x" + std::to_string(probe.height));
    }
    // The full decode takes the format whose size was checked, never one sniffed anew.
    if (probe.type.empty()) return fail("image_decode", "the image's format is not known");
    GdkPixbufLoader* loader = VL_TRY(pixbuf_feed(bytes, nullptr, probe.type.c_str()));
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_close(loader, &error)) {
        g_object_unref(loader);
        return pixbuf_error(error, "the image is incomplete");
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    if (!pixbuf) return fail("image_decode", "the image does not decode");
    return pixbuf;
}

Result<ClipboardPicture> decode_clipboard_picture(std::string_view bytes) {
    GdkPixbuf* pixbuf = VL_TRY(decode_image_capped(bytes, k_clipboard_max_pixels));
    if (pixbuf_is_png(bytes)) return ClipboardPicture{pixbuf, std::string(bytes)};
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
        g_object_unref(pixbuf);
        std::string text = error && error->message ? error->message : "the picture cannot be written as PNG";
        if (error) g_error_free(error);
        return fail("image_encode", text);
    }
    ClipboardPicture picture{pixbuf, std::string(buffer, size)};
    g_free(buffer);
    return picture;
}

Result<std::string> clipboard_image_png(std::string_view bytes) {
    auto picture = VL_TRY(decode_clipboard_picture(bytes));
    g_object_unref(picture.pixbuf);
    return std::move(picture.png);
}

}  // namespace velorn::platform
