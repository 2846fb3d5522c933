// One clip to the service: block check, uploads of the missing blocks, item creation.

#include "core/src/clipsync/send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/clipsync/send_check.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::clipsync {

namespace {

bool clip_send_ok(long status) { return status >= 200 && status <= 299; }

Result<> upload_missing(const sync::SyncClient& client, const ClipBlob& blob, const ContentBlocks& cut) {
    nlohmann::ordered_json check = nlohmann::ordered_json::object();
    check["hashes"] = cut.blocks;
    auto answer = client.post_json("/api/sync/blocks/check", check);
    if (!answer) return std::unexpected(answer.error());
    const auto missing = missing_blocks_from_check(static_cast<int>(answer->status), answer->body, cut.blocks);
    for (auto index : blocks_to_upload(cut.blocks, missing)) {
        const std::size_t at = index * sync::k_block_size;
        const std::size_t len = std::min(sync::k_block_size, blob.bytes.size() - at);
        std::string bytes(reinterpret_cast<const char*>(blob.bytes.data()) + at, len);
        auto put = client.put_block("/api/sync/blocks/" + cut.blocks[index], std::move(bytes));
        if (!put) return std::unexpected(put.error());
        if (clip_send_ok(put->status)) continue;
        if (put->status == 507) return fail(Error::message("Alan dolu"));
        const std::string text = sync::sync_http_error_text(*put);
        return fail(Error::message(text == sync::k_quota_exceeded_code ? "Alan dolu" : text));
    }
    return {};
}

}  // namespace

Result<ClipItem> clip_send(sync::SyncState& state, const std::optional<std::string>& text,
                           const std::optional<ClipBlob>& blob, net::CancelToken cancel,
                           const std::function<void(const ClipItem&)>& sent) {
    const bool registered = state.with([](sync::SyncRecord& r) { return r.config.device_id.has_value(); });
    if (!registered) return fail(Error::message("Cihaz kayıtlı değil"));
    auto client = state.client();
    if (!client) return std::unexpected(client.error());
    if (cancel) client->set_operation_cancel(std::move(cancel));

    nlohmann::ordered_json body;
    if (text) {
        if (text->size() > k_text_limit_bytes) return fail(Error::message("Metin 256 KB'den büyük"));
        body = text_item_body(*text);
    } else if (blob) {
        if (blob->bytes.size() > k_content_limit_bytes) {
            return fail(Error::message(fmt::format("{} sunucu sınırı {} MB'yi aşıyor", blob->file_name, 50)));
        }
        const auto cut = cut_content_blocks(blob->bytes);
        VL_TRY(upload_missing(*client, *blob, cut));
        body = content_item_body(*blob, cut);
    } else {
        return fail(Error::message("Boş"));
    }
    auto created = client->post_json("/api/sync/clipboard", body);
    if (!created) return std::unexpected(created.error());
    if (!clip_send_ok(created->status)) return fail(Error::message(sync::sync_http_error_text(*created)));
    auto item = clip_item_read(created->body);
    if (item && sent) sent(*item);
    return item;
}

}  // namespace velorn::core::clipsync
