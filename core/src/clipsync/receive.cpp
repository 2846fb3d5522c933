// Fetching what a received clipboard item holds.

#include "core/src/clipsync/receive.hpp"

#include <algorithm>

#include "core/src/clipsync/hashes.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::clipsync {

namespace {

bool clip_receive_ok(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<ClipItem> clip_fetch_item(sync::SyncState& state, std::int64_t id, net::CancelToken cancel) {
    auto client = state.client();
    if (!client) return std::unexpected(client.error());
    if (cancel) client->set_operation_cancel(std::move(cancel));
    auto answer = client->get("/api/sync/clipboard/" + std::to_string(id));
    if (!answer) return std::unexpected(answer.error());
    if (!clip_receive_ok(answer->status)) return fail(Error::message(sync::sync_http_error_text(*answer)));
    auto item = clip_item_read(answer->body);
    if (item && item->id != id) return fail("invalid_record", "the service answered another item");
    return item;
}

Result<ClipPayload> clip_fetch_payload(sync::SyncState& state, const ClipItem& item, net::CancelToken cancel) {
    auto client = state.client();
    if (!client) return std::unexpected(client.error());
    if (cancel) client->set_operation_cancel(std::move(cancel));
    if (item.kind == "text") {
        std::string text;
        if (item.text && !item.text_truncated.value_or(false)) {
            text = *item.text;
        } else {
            auto answer = client->get("/api/sync/clipboard/" + std::to_string(item.id));
            if (!answer) return std::unexpected(answer.error());
            // Read whatever its status, but only as the item asked for, from the device it came from.
            auto full = VL_TRY(clip_item_read(answer->body));
            if (full.id != item.id) return fail("invalid_record", "the service answered another item");
            if (full.device_id != item.device_id)
                return fail("invalid_record", "the service answered another device's item");
            text = full.text.value_or("");
        }
        auto fingerprint = text_fingerprint(text);
        return ClipPayload{ClipPayload::Kind::Text, std::move(text), std::move(fingerprint)};
    }
    if (item.kind != "image") return fail(Error::message("Dosya öğeleri panoya kopyalanamaz; indir"));
    auto request = client->request("GET", "/api/sync/clipboard/" + std::to_string(item.id) + "/download?inline=true");
    request.max_body_in_memory = k_image_download_limit;
    auto answer = client->send(std::move(request));
    if (!answer) return std::unexpected(answer.error());
    if (!clip_receive_ok(answer->status)) return fail(Error::message(sync::sync_http_error_text(*answer)));
    auto fingerprint = text_fingerprint(answer->body);
    return ClipPayload{ClipPayload::Kind::Image, std::move(answer->body), std::move(fingerprint)};
}

bool clip_receive_allowed(const sync::SyncConfig& config, const ClipItem& item) {
    const auto& from = config.clip_auto_receive_from;
    if (std::find(from.begin(), from.end(), item.device_id) == from.end()) return false;
    if (config.device_id && *config.device_id == item.device_id) return false;
    return item.kind != "file";
}

}  // namespace velorn::core::clipsync
