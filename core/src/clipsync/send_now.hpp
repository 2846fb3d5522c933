#pragma once
// Sending what the clipboard holds on request: text, else a picture, else the copied files, each under
// the clipboard settings; content marked private is not sent. Blocking: call from a blocking-pool thread.

#include <functional>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "core/src/clipsync/item.hpp"
#include "core/src/clipsync/content_blocks.hpp"
#include "core/src/sync/config.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::core::clipsync {

using ClipSender = std::function<Result<ClipItem>(const std::optional<std::string>&, const std::optional<ClipBlob>&)>;

// The last item sent, or the user's text ("Pano içeriği gizli olarak işaretli; gönderilmedi",
// "Pano sahibi yanıt vermedi; gönderilmedi" for an owner that does not answer, "Metin gönderimi
// kapalı (Pano ayarları)", "Panoda metin, görsel ya da dosya yok", ...). The files of a file list go
// as files, whatever text its owner offers beside them.
Result<ClipItem> clip_send_now(platform::Clipboard& board, const sync::SyncConfig& config, ClipHashes& hashes,
                               const ClipSender& send);

// A file's name for a clip: its last component, "dosya" without one; invalid text replaced.
std::string clip_file_name(const std::filesystem::path& path);
// The whole of a regular file of at most `max_bytes`; the error text is the system's, "not a regular
// file" for a pipe or device, code "too_large" past the bound.
Result<std::vector<std::uint8_t>> clip_read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace velorn::core::clipsync
