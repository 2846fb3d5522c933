#pragma once
// Clipboard content its owner marks as not to be watched or synced (password managers and the like).
// The marks are clipboard targets; some carry a value that has to be read.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/include/clipboard.hpp"

namespace velorn::core::clipsync {

inline constexpr std::string_view k_password_hint_target = platform::k_clipboard_secret_hint_target;
inline constexpr std::string_view k_exclude_target = "ExcludeClipboardContentFromMonitorProcessing";
inline constexpr std::string_view k_history_target = "CanIncludeInClipboardHistory";
inline constexpr std::string_view k_cloud_target = "CanUploadToCloudClipboard";

// The bytes the clipboard holds for a target; none when they cannot be read.
using TargetReader = std::function<std::optional<std::string>(std::string_view target)>;

// True when the content is private: the password hint target holds "secret" or cannot be read; the exclusion target is
// offered (whatever it holds); or the history or the cloud target is offered and its value cannot be
// read, is shorter than 4 bytes or starts with a 32-bit 0. Reads only the targets it needs.
bool clip_content_is_private(const std::vector<std::string>& targets, const TargetReader& read);

}  // namespace velorn::core::clipsync
