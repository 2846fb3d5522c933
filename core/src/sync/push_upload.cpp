// The block upload of the push pass: ask which blocks the service lacks, upload exactly those, one at a
// time through the throttle. A full storage stops uploading; what needs no new block is still committed.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "core/src/base/log.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/push_steps.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;

// Names of the `missing` array that are strings; anything else names no block.
std::vector<std::string> missing_names(const std::string& body) {
    std::vector<std::string> out;
    auto parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) return out;
    auto it = parsed.find("missing");
    if (it == parsed.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

Result<std::vector<PendingChange>> upload_missing_blocks(SyncState& state, const SyncClient& client,
                                                         std::vector<PendingChange> pending,
                                                         const std::set<std::string>& pure_moves) {
    // The check list: distinct blocks of the changes that carry content.
    std::vector<std::string> check;
    std::set<std::string> listed;
    for (const PendingChange& c : pending) {
        if (pure_moves.contains(c.path)) continue;
        for (const auto& b : c.upload_blocks) {
            if (listed.insert(b).second) check.push_back(b);
        }
    }
    std::set<std::string> missing;
    for (std::size_t start = 0; start < check.size(); start += k_check_chunk) {
        Json body = Json::object();
        body["hashes"] = Json::array();
        for (std::size_t i = start; i < std::min(check.size(), start + k_check_chunk); ++i) body["hashes"].push_back(check[i]);
        auto answer = VL_TRY(client.post_json("/api/sync/blocks/check", body));
        if (answer.status < 200 || answer.status > 299) return fail(http_failure(answer));
        if (!Json::accept(answer.body)) return fail(decode_failure("the block check answer is not JSON"));
        for (auto& name : missing_names(answer.body)) missing.insert(std::move(name));
    }

    bool quota_full = state.quota().active();
    std::set<std::size_t> stale;  // changes whose file no longer holds the scanned content
    for (std::size_t ci = 0; ci < pending.size() && !quota_full; ++ci) {
        const PendingChange& c = pending[ci];
        if (pure_moves.contains(c.path)) continue;
        const std::size_t n = c.upload_blocks.size();
        for (std::size_t i = 0; i < n && !quota_full; ++i) {
            const std::string& name = c.upload_blocks[i];
            if (!missing.contains(name)) continue;
            const float progress = (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
            update_status(state, [&](SyncStatusRec& s) { s.transferring = TransferRec{transfer_name(c.path), progress, "up"}; });
            auto bytes = read_file_block(c.local_path, i);
            if (!bytes) return fail(bytes.error());
            // The block is named by the bytes that go out; a file edited since it was hashed is left for
            // the next pass rather than uploaded under a name that no longer fits.
            if (sha256_hex(*bytes) != name) {
                k_log.info("sync: dosya tarandıktan sonra değişti, sonraki geçişe kaldı: {}", c.path);
                stale.insert(ci);
                break;
            }
            if (!state.sleep_for(state.throttle().reserve(bytes->size()))) return fail("cancelled");
            auto answer = VL_TRY(client.put_bytes("/api/sync/blocks/" + name, *bytes));
            if (answer.status >= 200 && answer.status <= 299) {
                missing.erase(name);
                continue;
            }
            Error e = http_failure(answer);
            if (answer.status == 507 || e.user_text == k_quota_exceeded_code) {
                state.quota().mark();
                quota_full = true;
                k_log.warn("[sync] kota dolu (507): yeni blok yüklemesi durdu");
                break;
            }
            return fail(std::move(e));
        }
    }

    // Keep what the service can take: renames, and changes none of whose blocks is still missing.
    std::vector<PendingChange> kept;
    for (std::size_t ci = 0; ci < pending.size(); ++ci) {
        PendingChange& c = pending[ci];
        const bool needs_missing = std::any_of(c.upload_blocks.begin(), c.upload_blocks.end(),
                                               [&](const std::string& b) { return missing.contains(b); });
        if (pure_moves.contains(c.path) || (!stale.contains(ci) && !needs_missing)) kept.push_back(std::move(c));
    }
    update_status(state, [](SyncStatusRec& s) { s.transferring.reset(); });
    return kept;
}

}  // namespace velorn::core::sync
