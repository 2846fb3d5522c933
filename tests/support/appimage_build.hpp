#pragma once
// The tests' packages as real AppImages (type 2): the tests' ELF runtime (appimage_runtime.cc) with a
// squashfs of an AppDir appended, the type's magic in the ELF header. Made with squashfs-tools.

#include <filesystem>

namespace velorn::test {

// Makes `image` (executable) from `app_dir`, which holds AppRun and what it runs. Fails the calling
// test when mksquashfs fails.
void appimage_build(const std::filesystem::path& app_dir, const std::filesystem::path& image);

// Whether this process's user can mount an image through FUSE here (the image's default road); the
// other road, --appimage-extract-and-run or APPIMAGE_EXTRACT_AND_RUN=1, needs nothing.
bool appimage_fuse_usable();

}  // namespace velorn::test
