#pragma once
// Image files decoded with gdk-pixbuf, their size checked from the header before any pixel is decoded.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace velorn::platform {

// A new reference to the decoded picture. Errors: "image_decode" (not an image the decoder knows, or
// broken), "image_too_large" (more than `max_pixels` pixels). Any thread.
Result<GdkPixbuf*> decode_image_capped(std::string_view bytes, std::uint64_t max_pixels);

// A picture as the clipboard serves it: the decoded pixels and the PNG bytes given for "image/png"
// (a PNG's own bytes, any other format encoded as PNG).
struct ClipboardPicture {
    GdkPixbuf* pixbuf = nullptr;  // a new reference
    std::string png;
};
// Errors as decode_image_capped with the clipboard's cap; "image_encode" when no PNG can be made.
Result<ClipboardPicture> decode_clipboard_picture(std::string_view bytes);

}  // namespace velorn::platform
