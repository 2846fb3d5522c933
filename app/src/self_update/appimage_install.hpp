#pragma once
// Installing an update of an AppImage: the package replaces the running image file whole (a sibling
// temporary file, flushed, mode 0755, renamed over it), so a failure leaves the old image in place.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/src/base/error.hpp"

namespace velorn::app::self_update {

// Errors: "install_failed" with what failed ("no AppImage path" when `image` is empty). The temporary
// file is ".<image name>.update-<16 hex digits>" beside the image.
Result<> install_appimage(const std::filesystem::path& image, std::span<const std::uint8_t> package);

// Removes the temporary files an install left beside `image` when its process ended mid-write: each
// carries its writer's owner mark while written, so a running install's file (another instance's) and
// an unmarked file stay.
void remove_stale_update_images(const std::filesystem::path& image);

}  // namespace velorn::app::self_update
