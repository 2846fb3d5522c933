#pragma once
// Blocking reads of the system clipboard for clipboard sync (the watcher's thread, blocking-pool
// threads): each waits for the clipboard's answer, at most a few seconds; no answer counts as none,
// or as "timeout" where the caller has to tell it from an empty clipboard.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::core::clipsync {

// What the owner offers now, from one read of its targets.
struct ClipboardOffer {
    std::vector<std::string> targets;
    bool is_private = false;  // a privacy mark (see privacy_markers.hpp)
    // A file list ("text/uri-list" or "x-special/gnome-copied-files"): the content is its files,
    // whatever text (the paths) the owner offers beside it.
    bool files = false;
    bool picture = false;  // "image/png"
};
// The offer; "timeout" when the owner did not answer within the wait, "too_large" past the bounds of
// platform/include/clipboard.hpp, or the clipboard's error.
Result<ClipboardOffer> clipboard_offer(platform::Clipboard& board);

// A target's bytes; none when not offered; "timeout" without an answer, "too_large" past the bound
// (platform::clipboard_too_large_size tells how large).
Result<std::optional<std::string>> clipboard_read_target(platform::Clipboard& board, const std::string& target);
// The picture as PNG bytes (a PNG only: its signature checked), none without one; errors as
// clipboard_read_target.
Result<std::optional<std::string>> clipboard_read_png(platform::Clipboard& board);

std::optional<std::vector<std::string>> clipboard_targets(platform::Clipboard& board);
std::optional<std::string> clipboard_target(platform::Clipboard& board, const std::string& target);
// The text, none when there is none or it is only white space.
std::optional<std::string> clipboard_shareable_text(platform::Clipboard& board);
// The copied regular files (no folders, no links), in the clipboard's order.
std::vector<std::string> clipboard_regular_files(platform::Clipboard& board);

// The clipboard's file list as it is (folders and links included), in its order: "text/uri-list",
// else the list of "x-special/gnome-copied-files".
std::vector<std::string> clipboard_file_list(platform::Clipboard& board);

struct ClipFileEntry {
    std::string path;
    std::uint64_t size = 0;
};
// Of the first `limit` paths, those whose metadata reads as a regular file (no folder, no link),
// with their size; the others still count toward the limit.
std::vector<ClipFileEntry> clip_file_entries(const std::vector<std::string>& paths, std::size_t limit);
// The content carries a privacy mark (see privacy_markers.hpp); also when the targets cannot be read.
bool clipboard_is_private(platform::Clipboard& board);

}  // namespace velorn::core::clipsync
