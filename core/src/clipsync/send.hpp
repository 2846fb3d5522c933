#pragma once
// Sending one clip to the sync service: a text as an item, or a content as the blocks the service
// lacks and then an item naming them. Blocking (the sync client's requests run on the calling thread):
// call from a blocking-pool thread. Errors carry the user's text.

#include <functional>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/clipsync/item.hpp"
#include "core/src/net/http.hpp"
#include "core/src/clipsync/content_blocks.hpp"

namespace velorn::core::sync {
class SyncState;
}

namespace velorn::core::clipsync {

// With both, only the text is sent. The item the service stored, or: "Cihaz kayıtlı değil" (this
// computer is no sync device), "Metin 256 KB'den büyük", "<name> sunucu sınırı 50 MB'yi aşıyor",
// "Boş", "Alan dolu" (the service's storage is full), the service's or the HTTP client's error.
// With `cancel`, every request ends "cancelled" once it is set. `sent` (may be empty) is told of the
// stored item once, before it is returned (the front end's "clip:sent"); never of a failed send.
Result<ClipItem> clip_send(sync::SyncState& state, const std::optional<std::string>& text,
                           const std::optional<ClipBlob>& blob, net::CancelToken cancel = {},
                           const std::function<void(const ClipItem&)>& sent = {});

}  // namespace velorn::core::clipsync
