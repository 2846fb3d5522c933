#pragma once
// Names from a peer made safe to show and create here, and free destination paths for downloads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::core::link::chan::fs {

// The last component of `text` without control, invisible and reserved characters, trimmed, without
// trailing dots, at most 200 characters; "file" when nothing usable is left.
std::string safe_leaf_name(std::string_view text);
// The name of one entry a peer offers (never a path): as safe_leaf_name, with a backslash kept as the
// ordinary character it is in a name here; only "/" cuts.
std::string safe_entry_name(std::string_view name);

// The lower-case extension of a name (after the last dot, invisible characters dropped, trailing
// blanks and dots trimmed); empty without a dot.
std::string clean_name_chars(std::string_view name);

// "<path>.part": where a download is written before it is moved into place.
std::filesystem::path part_path(const std::filesystem::path& path);

// "name", else "stem (n).ext" for n = 1..999: the first candidate that neither exists nor has a
// ".part" (or `beside`) beside it; none when all are taken. The stem is cut (at a character boundary) so that a
// candidate takes at most 243 bytes, room for a receiver's suffix in a 255-byte folder entry. A ".part" whose writing process is gone
// (core/src/fs/part_owner.hpp) is deleted on the way and does not count.
std::optional<std::filesystem::path> unique_dest_path(const std::filesystem::path& dir, std::string_view name,
                                                      std::string_view beside = ".part");

// `name` (or "stem (n).ext" for n above 0) cut at a character boundary to at most 243 bytes, its
// extension (up to 32 bytes) and number kept; the extension after the cut is always (a part of) the
// one after the name's last dot.
std::string fit_dest_name(std::string_view name, int n = 0);

// Splits at the last dot; a leading dot alone makes no extension ("stem", ".ext").
std::pair<std::string, std::string> split_name_ext(std::string_view name);

// Extensions that run code when opened; a download of one asks where to save it.
bool is_risky_extension(std::string_view lower_ext);

}  // namespace velorn::core::link::chan::fs
