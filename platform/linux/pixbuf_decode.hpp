#pragma once
// Image files decoded with gdk-pixbuf, their size checked from the header before any pixel is decoded.

#include <cstdint>
#include <string_view>

#include "core/src/base/error.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace velorn::platform {

// A new reference to the decoded picture. Errors: "image_decode" (not an image the decoder knows, or
// broken), "image_too_large" (more than `max_pixels` pixels). Any thread.
Result<GdkPixbuf*> decode_image_capped(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace velorn::platform
