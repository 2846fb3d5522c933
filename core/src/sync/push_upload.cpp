// The block upload of the push pass: ask which blocks the service lacks, upload exactly those, one at a
// time through the throttle, the next one read and checked while the current one goes out. A full storage stops uploading; what needs no new block is still committed.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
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

    // The blocks to send, in order. While one goes out, a helper reads and checks the next one.
    struct Job {
        std::size_t change;
        std::size_t block;
    };
    std::vector<Job> jobs;
    for (std::size_t ci = 0; ci < pending.size(); ++ci) {
        if (pure_moves.contains(pending[ci].path)) continue;
        for (std::size_t i = 0; i < pending[ci].upload_blocks.size(); ++i) {
            if (missing.contains(pending[ci].upload_blocks[i])) jobs.push_back(Job{ci, i});
        }
    }
    struct Prepared {
        Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>{};
        bool matches = false;  // the bytes still hash to the block's name
    };
    auto prepare = [&](const Job& j, Prepared& out) {
        const PendingChange& c = pending[j.change];
        out.bytes = read_file_block(c.local_path, j.block);
        out.matches = out.bytes && sha256_hex(*out.bytes) == c.upload_blocks[j.block];
    };

    bool quota_full = state.quota().active();
    std::set<std::size_t> stale;  // changes whose file no longer holds the scanned content
    Prepared current;
    if (!jobs.empty() && !quota_full) prepare(jobs[0], current);
    for (std::size_t k = 0; k < jobs.size() && !quota_full; ++k) {
        const Job& job = jobs[k];
        const PendingChange& c = pending[job.change];
        Prepared upcoming;
        NamedThread reader;
        if (k + 1 < jobs.size()) {
            auto spawned = NamedThread::spawn("velorn-sync-read", [&] { prepare(jobs[k + 1], upcoming); });
            if (spawned) reader = std::move(*spawned);
        }
        // Joins the helper on every way out of this block.
        auto next = [&] {
            if (reader.joinable()) {
                reader.join();
            } else if (k + 1 < jobs.size()) {
                prepare(jobs[k + 1], upcoming);
            }
            current = std::move(upcoming);
        };
        const std::string& name = c.upload_blocks[job.block];
        if (stale.contains(job.change) || !missing.contains(name)) {
            next();
            continue;
        }
        const float progress = (static_cast<float>(job.block) + 0.5f) / static_cast<float>(c.upload_blocks.size());
        update_status(state, [&](SyncStatusRec& s) { s.transferring = TransferRec{transfer_name(c.path), progress, "up"}; });
        if (!current.bytes) {
            Error e = current.bytes.error();
            next();
            return fail(std::move(e));
        }
        // The block is named by the bytes that go out; a file edited since it was hashed is left for
        // the next pass rather than uploaded under a name that no longer fits.
        if (!current.matches) {
            k_log.info("sync: dosya tarandıktan sonra değişti, sonraki geçişe kaldı: {}", c.path);
            stale.insert(job.change);
            next();
            continue;
        }
        const std::vector<std::uint8_t>& bytes = *current.bytes;
        if (!state.sleep_for(state.throttle().reserve(bytes.size()))) {
            next();
            return fail("cancelled");
        }
        auto answer = client.put_bytes("/api/sync/blocks/" + name, bytes);
        next();
        if (!answer) return fail(answer.error());
        if (answer->status >= 200 && answer->status <= 299) {
            missing.erase(name);
            continue;
        }
        Error e = http_failure(*answer);
        if (answer->status == 507 || e.user_text == k_quota_exceeded_code) {
            state.quota().mark();
            quota_full = true;
            k_log.warn("[sync] kota dolu (507): yeni blok yüklemesi durdu");
            break;
        }
        return fail(std::move(e));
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
