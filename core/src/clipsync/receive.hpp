#pragma once
// What a received item puts on this computer's clipboard, fetched from the sync service. Blocking (the
// sync client's requests run on the calling thread): call from a blocking-pool thread.

#include <cstdint>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/clipsync/item.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/config.hpp"

namespace velorn::core::sync {
class SyncState;
}

namespace velorn::core::clipsync {

// Image items are downloaded up to the service's content limit, never further.
inline constexpr std::uint64_t k_image_download_limit = 52'428'800;

struct ClipPayload {
    enum class Kind { Text, Image };
    Kind kind = Kind::Text;
    std::string bytes;        // the text, or the image file's bytes
    std::string fingerprint;  // of `bytes`
};

// The item as the service holds it, by id: the caller's copy is never trusted for what is applied.
// With `cancel`, every request ends "cancelled" once it is set.
Result<ClipItem> clip_fetch_item(sync::SyncState& state, std::int64_t id, net::CancelToken cancel = {});

// The text (the item's own when complete, else fetched) or the image bytes. Items of another kind
// fail with "Dosya öğeleri panoya kopyalanamaz; indir" before anything is downloaded.
Result<ClipPayload> clip_fetch_payload(sync::SyncState& state, const ClipItem& item, net::CancelToken cancel = {});

// Whether an arriving item is applied without asking: its device is in the list, it is not this
// computer's own, and it is not a file.
bool clip_receive_allowed(const sync::SyncConfig& config, const ClipItem& item);

}  // namespace velorn::core::clipsync
