#pragma once
// Packing files and folder trees into a new archive, each item at the top level under its own name.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::archive {

// One item: `checked` is the path the guard approved, `named` the path the user gave, which its
// entry is named after, `dev` and `ino` the object the check found. The item is opened again with no
// link followed only while it is packed (one descriptor at a time, whatever the number of items), and
// must still be that object, else the guard's refusal.
struct PackItem {
    std::filesystem::path checked;
    std::filesystem::path named;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Whether `format` can be created: "zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst".
bool can_create_format(std::string_view format);

// Writes `target` (replacing its content) with `items` in order, streaming file contents.
// zip and 7z: links inside folders are left out, a link given as an item is followed, a name met
// twice fails. tar: links are stored as link entries, a folder item that is a link is walked.
// The archive is written beside `target` and moved over it when whole: a failure leaves `target` as
// it was. Without `replace`, a file put at `target` meanwhile stays and the creation fails "exists".
Result<> create_archive(std::string_view format, const std::filesystem::path& target, bool replace,
                        std::span<const PackItem> items);

}  // namespace velorn::app::transfer::archive
