#pragma once
// Blocking reads of the system clipboard for clipboard sync (the watcher's thread, blocking-pool
// threads): each waits for the clipboard's answer, at most a few seconds; no answer counts as none.

#include <optional>
#include <string>
#include <vector>

#include "platform/include/clipboard.hpp"

namespace velorn::core::clipsync {

std::optional<std::vector<std::string>> clipboard_targets(platform::Clipboard& board);
std::optional<std::string> clipboard_target(platform::Clipboard& board, const std::string& target);
// The text, none when there is none or it is only white space.
std::optional<std::string> clipboard_shareable_text(platform::Clipboard& board);
// The copied regular files (no folders, no links), in the clipboard's order.
std::vector<std::string> clipboard_regular_files(platform::Clipboard& board);
// The content carries a privacy mark (see privacy_markers.hpp); also when the targets cannot be read.
bool clipboard_is_private(platform::Clipboard& board);

}  // namespace velorn::core::clipsync
