// The block upload of the push pass: ask which blocks the service lacks, upload exactly those, one at a
// time through the throttle, the next one read and checked while the current one goes out. A full
// storage stops uploading; what needs no new block is still committed.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <span>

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
// A next block at least this long is read on a helper while the one before goes out; a shorter one
// costs less to read than starting the helper, so it is read after the answer.
constexpr std::size_t k_read_ahead_min = 256 * 1024;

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

    // The blocks to send, in order. While a block goes out, a helper reads and checks the next one when
    // it is large, so its reading and hashing hide behind the upload before it.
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
        Result<std::string> bytes = std::string{};
        bool matches = false;  // the bytes still hash to the block's name
    };
    auto prepare = [&](const Job& j) {
        const PendingChange& c = pending[j.change];
        Prepared out;
        out.bytes = read_file_block_bytes(c.local_path, j.block);
        out.matches = out.bytes && sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(out.bytes->data()),
                                                        out.bytes->size())) == c.upload_blocks[j.block];
        return out;
    };
    // The length of a job's block as scanned.
    auto block_length = [&](const Job& j) {
        const auto offset = static_cast<std::int64_t>(j.block * k_block_size);
        return static_cast<std::size_t>(std::clamp<std::int64_t>(pending[j.change].scanned_size - offset, 0, k_block_size));
    };
    std::set<std::size_t> stale;  // changes whose file no longer holds the scanned content
    // The next job at or after `from` that still has something to send; `in_flight` is the block
    // going out now (a later copy of it is sent only if that upload fails).
    auto next_job = [&](std::size_t from, std::string_view in_flight) {
        while (from < jobs.size()) {
            const Job& j = jobs[from];
            const std::string& name = pending[j.change].upload_blocks[j.block];
            if (!stale.contains(j.change) && missing.contains(name) && name != in_flight) break;
            ++from;
        }
        return from;
    };

    bool quota_full = state.quota().active();
    std::size_t k = quota_full ? jobs.size() : next_job(0, {});
    Prepared current;
    if (k < jobs.size()) current = prepare(jobs[k]);
    while (k < jobs.size() && !quota_full) {
        const Job& job = jobs[k];
        const PendingChange& c = pending[job.change];
        const std::string& name = c.upload_blocks[job.block];
        const float progress = (static_cast<float>(job.block) + 0.5f) / static_cast<float>(c.upload_blocks.size());
        update_status(state, [&](SyncStatusRec& s) { s.transferring = TransferRec{transfer_name(c.path), progress, "up"}; });
        if (!current.bytes) return fail(current.bytes.error());
        // The block is named by the bytes that go out; a file edited since it was hashed is left for
        // the next pass rather than uploaded under a name that no longer fits.
        if (!current.matches) {
            k_log.info("sync: dosya tarandıktan sonra değişti, sonraki geçişe kaldı: {}", c.path);
            stale.insert(job.change);
            k = next_job(k + 1, {});
            if (k < jobs.size()) current = prepare(jobs[k]);
            continue;
        }
        if (!state.sleep_for(state.throttle().reserve(current.bytes->size()))) return fail("cancelled");
        const std::size_t following = next_job(k + 1, name);
        const std::string path = "/api/sync/blocks/" + name;
        Prepared upcoming;
        bool prepared = false;
        Result<net::HttpResponse> answer = fail("cancelled");  // set below
        if (following < jobs.size() && block_length(jobs[following]) >= k_read_ahead_min) {
            // A large next block is read and hashed by a helper while this one goes out.
            auto reader = NamedThread::spawn("velorn-sync-read", [&] { upcoming = prepare(jobs[following]); });
            answer = client.put_block(path, std::move(*current.bytes));
            if (reader) {
                reader->join();
                prepared = true;
            }
        } else {
            answer = client.put_block(path, std::move(*current.bytes));
        }
        if (!answer) return fail(answer.error());
        if (answer->status >= 200 && answer->status <= 299) {
            missing.erase(name);
            k = following;
            if (prepared) {
                current = std::move(upcoming);
            } else if (k < jobs.size()) {
                current = prepare(jobs[k]);
            }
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
