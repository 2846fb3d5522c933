#pragma once
// The files copied on this computer offered to a linked peer over the file channel, for the peer to
// paste: the link's clipboard file offer.

#include <cstdint>
#include <expected>
#include <string>

#include "core/src/link/chan/files/files_channel.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::core::clipsync {

// Reads the clipboard's file list (files and folders that still exist) and offers it to the device.
// Nothing to offer: "files_clipboard_empty" when `error_if_empty`, else nothing sent. Content another
// program marked private is never offered (nothing sent, no error), nor what the last paste from
// that device put on the clipboard (nothing sent, no error). Otherwise the file channel's
// outcome as it is. Blocking (clipboard answers, hashing): call on a blocking worker.
std::expected<link::chan::files::ClipboardOffer, std::string> paste_clipboard_files(platform::Clipboard& board,
                                                                                     std::int64_t device_id,
                                                                                     bool error_if_empty);

}  // namespace velorn::core::clipsync
