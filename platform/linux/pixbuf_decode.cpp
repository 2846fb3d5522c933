// A probe reads only the header (fed in small pieces, stopped as soon as the size is known); only a
// picture within the cap is then decoded in full.

#include "platform/linux/pixbuf_decode.hpp"

#include "platform/include/clipboard.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <optional>
#include <string>

namespace velorn::platform {

namespace {

struct PixbufProbe {
    int width = -1;
    int height = -1;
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

// Feeds `bytes` to a new loader; with `probe`, stops once the loader knows the size.
Result<GdkPixbufLoader*> pixbuf_feed(std::string_view bytes, PixbufProbe* probe) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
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
    if (width > reader_side_max || height > reader_side_max) return PixbufProbe{-1, -1};
    return PixbufProbe{static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace

Result<GdkPixbuf*> decode_image_capped(std::string_view bytes, std::uint64_t max_pixels) {
    if (bytes.empty()) return fail("image_decode", "no image data");
    PixbufProbe probe;
    if (auto header = png_header_size(bytes)) {
        probe = *header;
    } else {
        GdkPixbufLoader* probing = VL_TRY(pixbuf_feed(bytes, &probe));
        gdk_pixbuf_loader_close(probing, nullptr);
        g_object_unref(probing);
    }
    if (probe.width <= 0 || probe.height <= 0) return fail("image_decode", "the image has no size");
    if (static_cast<std::uint64_t>(probe.width) * static_cast<std::uint64_t>(probe.height) > max_pixels) {
        return fail("image_too_large", std::to_string(probe.width) + "x" + std::to_string(probe.height));
    }
    GdkPixbufLoader* loader = VL_TRY(pixbuf_feed(bytes, nullptr));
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
