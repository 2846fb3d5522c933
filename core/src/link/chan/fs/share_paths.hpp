#pragma once
// Paths a peer names inside a shared root: refused when they could leave the root or name a device,
// and cut into the relative form the server opens beneath the root's descriptor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/link/chan/fs/folder_listing.hpp"
#include "core/src/link/chan/fs/records.hpp"

namespace velorn::core::link::chan::fs {

// A checked path: `local` the canonical path under the root, `rel` the components as the peer gave
// them ("" for the root itself), which the server opens beneath the root so that a link swapped in
// after the check still cannot lead out.
struct SharePath {
    std::filesystem::path local;
    std::string rel;
    bool is_root() const { return rel.empty(); }
};

using PathResult = std::expected<SharePath, FsCode>;

// Longest path text a peer may send.
inline constexpr std::size_t k_share_path_max = 4096;

// "..", a control character, or a reserved device base name (CON, NUL, COM0..9, LPT0..9 ...).
bool fs_name_is_bad(std::string_view name);

// A name as the disk holds it, in a form that travels as text and comes back to the same bytes:
// valid UTF-8 stays as it is; each byte of an invalid sequence, and of a character in
// U+F780..U+F7FF (the escapes themselves), becomes the character U+F700 + the byte.
std::string fs_name_to_wire(std::string_view bytes);
// The same form appended to `out`.
void fs_name_append_wire(std::string& out, std::string_view bytes);
// The bytes a name from a peer stands for: the inverse of fs_name_to_wire.
std::string fs_name_from_wire(std::string_view text);

// An existing or would-be entry under `root` (canonical); the peer's names are taken back to their
// bytes with fs_name_from_wire.  (canonical); Escape for anything that leaves it.
PathResult share_resolve(const std::filesystem::path& root, std::string_view rel);
// A new entry: the resolved parent and a checked leaf; Denied for an empty or "." leaf.
PathResult share_resolve_new(const std::filesystem::path& root, std::string_view rel);

struct ListPage {
    std::vector<FsEntry> page;
    std::uint32_t next = 0;
};
// One page of at most 1,000 entries that stops once its size estimate passes 49,151 bytes.
ListPage fs_list_page(const FolderListing& entries, std::uint32_t cursor);

}  // namespace velorn::core::link::chan::fs
