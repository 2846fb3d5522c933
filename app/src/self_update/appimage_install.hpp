#pragma once
// Installing an update of an AppImage: the package replaces the running image file whole (a sibling
// temporary file, flushed, mode 0755, renamed over it), so a failure leaves the old image in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/src/base/error.hpp"

namespace velorn::app::self_update {

// The file an image path names, to tell it from one put in its place later.
struct ImageFile {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const ImageFile&) const = default;
};
std::optional<ImageFile> image_file_of(const std::filesystem::path& image);

// Errors: "install_failed" with what failed ("no AppImage path" when `image` is empty). The temporary
// file is ".<image name>.update-<16 hex digits>" beside the image. With `started_from`, the image must
// still be that file: one replaced or removed since (a newer copy put there, or the copy deleted) is
// left as it is ("the image was replaced or removed since this copy started").
Result<> install_appimage(const std::filesystem::path& image, std::span<const std::uint8_t> package,
                          std::optional<ImageFile> started_from = std::nullopt);

// Removes the temporary files an install left beside `image` when its process ended mid-write: each
// carries its writer's owner mark while written, so a running install's file (another instance's) and
// an unmarked file stay.
void remove_stale_update_images(const std::filesystem::path& image);

}  // namespace velorn::app::self_update
