#pragma once
// Remote paste: where a peer's offered files land and under which names, and which paste form runs.
// Names from the peer are made safe here; nothing below the paste folder is left to the peer's text.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::clipsync {

// Only eager paste exists here: the delayed form needs a clipboard object that file managers of this
// system cannot read. `why` is "forced_eager" when VELORN_LINK_PASTE is exactly "eager", else
// "lazy_unsupported".
struct PasteMode {
    std::string mode = "eager";
    std::string why;
};
PasteMode paste_mode(const char* env_value);
nlohmann::ordered_json paste_mode_json(const PasteMode& mode);

// Whether an eager paste of `total` bytes starts without asking: up to 64 MiB over the relay, up to
// 1 GiB over any other path (bounds included).
bool paste_starts_by_itself(std::uint64_t total, std::string_view link_path);

// "<first>/Velorn" of Downloads, else home, else the temporary folder (the first that is given; in
// the temporary folder through private_paste_dir).
std::filesystem::path paste_download_dir(const std::optional<std::filesystem::path>& downloads,
                                         const std::optional<std::filesystem::path>& home,
                                         const std::filesystem::path& temp);
// "<temp>/Velorn" when it is (or is now made) a folder of this user's alone (0700, not a link); else a
// new private "<temp>/Velorn-XXXXXX"; empty when neither can be made.
std::filesystem::path private_paste_dir(const std::filesystem::path& temp);

struct PasteOfferEntry {
    std::string name;  // as the peer sent it
    std::uint32_t id = 0;
    std::uint32_t parent = 0;  // 0: top level; parents come first
    bool folder = false;
};

struct PastePath {
    std::string rel_path;  // safe names joined with "/"
    std::uint32_t id = 0;
    bool folder = false;
};

// The relative path of every entry, each name made safe. Errors: "tree" when a parent is unknown,
// "path_too_long" when a path reaches 260 UTF-16 units.
Result<std::vector<PastePath>> paste_relative_paths(const std::vector<PasteOfferEntry>& entries);

// UTF-16 units of a UTF-8 text (an invalid byte counts one).
std::size_t utf16_units(std::string_view text);

// `folder` joined with `rel_path` when the result stays below `folder`; "path" otherwise.
Result<std::filesystem::path> paste_dest_under(const std::filesystem::path& folder, std::string_view rel_path);

// The offset after a range read returned `got` bytes at `offset` of a file of `size` bytes: "proto"
// when the peer sent nothing before the end or more than was left.
Result<std::uint64_t> paste_range_advance(std::uint64_t offset, std::uint64_t got, std::uint64_t size);

}  // namespace velorn::core::clipsync
