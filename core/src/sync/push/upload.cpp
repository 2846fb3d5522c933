// The block upload of the push pass: ask which blocks the service lacks, upload exactly those, one at a
// time through the throttle, the next one read and checked while the current one goes out. New large
// files are hashed meanwhile and their blocks go up as their names come. A full storage stops
// uploading; what needs no new block is still committed.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <span>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/hash_ahead.hpp"
#include "core/src/sync/push/steps.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;
// A next block at least this long is read on a helper while the one before goes out; a shorter one
// costs less to read than starting the helper, so it is read after the answer.
constexpr std::size_t k_read_ahead_min = 256 * 1024;
// Blocks of the files hashed during the upload kept in memory until they go out (or are found present).
constexpr std::size_t k_held_blocks = 3;

// Names of the `missing` array that are strings; anything else names no block.
std::vector<std::string> missing_names(const std::string& body) {
    std::vector<std::string> out;
    auto parsed = parse_ordered_json_or_discarded(body);
    if (!parsed.is_object()) return out;
    auto it = parsed.find("missing");
    if (it == parsed.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string()) out.push_back(digest_from_service(v.get<std::string>()));
    }
    return out;
}

// A 507 or "quota_exceeded" answer marks the quota full: new block uploads stop for now.
bool quota_refused(SyncState& state, const net::HttpResponse& answer, const Error& e) {
    if (answer.status != 507 && e.user_text != k_quota_exceeded_code) return false;
    state.quota().mark();
    k_log.warn("[sync] kota dolu (507): yeni blok yüklemesi durdu");
    return true;
}

}  // namespace

Result<std::vector<PendingChange>> upload_missing_blocks(SyncState& state, const SyncClient& client,
                                                         std::vector<PendingChange> pending,
                                                         const std::set<std::string>& pure_moves,
                                                         std::vector<std::string>& unreadable,
                                                         std::uint64_t generation) {
    // New large files are hashed from now on, while the others' blocks go up.
    std::vector<std::size_t> later;
    std::vector<std::filesystem::path> later_files;
    std::vector<std::optional<FileId>> later_ids;
    for (std::size_t ci = 0; ci < pending.size(); ++ci) {
        if (!pending[ci].hash_later) continue;
        later.push_back(ci);
        later_files.push_back(pending[ci].local_path);
        later_ids.push_back(pending[ci].scanned_id);
    }
    // The bytes hashed are kept for the upload, a few blocks at a time: each block is read and hashed
    // once, and what goes out is what its name was taken from.
    HashAhead ahead(std::move(later_files), k_held_blocks, std::move(later_ids));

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
    auto check_names = [&](std::span<const std::string> names) -> Result<> {
        Json body = Json::object();
        body["hashes"] = Json::array();
        for (const auto& n : names) body["hashes"].push_back(n);
        auto answer = VL_TRY(client.post_json("/api/sync/blocks/check", body, std::nullopt));
        if (answer.status < 200 || answer.status > 299) return fail(http_failure(answer));
        if (!json_depth_within(answer.body) || !Json::accept(answer.body))
            return fail(decode_failure("the block check answer is not JSON"));
        for (auto& name : missing_names(answer.body)) missing.insert(std::move(name));
        return {};
    };
    for (std::size_t start = 0; start < check.size(); start += k_check_chunk) {
        VL_TRY(check_names(std::span(check).subspan(start, std::min(k_check_chunk, check.size() - start))));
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
    auto prepare_block = [](const std::filesystem::path& file, std::size_t block, const std::string& name) {
        Prepared out;
        out.bytes = read_file_block_bytes(file, block);
        out.matches = out.bytes && sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(out.bytes->data()),
                                                        out.bytes->size())) == name;
        return out;
    };
    auto prepare = [&](const Job& j) {
        const PendingChange& c = pending[j.change];
        return prepare_block(c.local_path, j.block, c.upload_blocks[j.block]);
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
        if (stopped_since(state, generation)) return fail("cancelled");
        const Job& job = jobs[k];
        const PendingChange& c = pending[job.change];
        const std::string& name = c.upload_blocks[job.block];
        const float progress = (static_cast<float>(job.block) + 0.5f) / static_cast<float>(c.upload_blocks.size());
        update_status(state, [&](SyncStatusRec& s) { s.transferring = TransferRec{transfer_name(c.path), progress, "up"}; });
        // The block is named by the bytes that go out; a file edited since it was hashed, or gone
        // (deleted, renamed: the next scan sees where), is left for the next pass rather than uploaded
        // under a name that no longer fits.
        if (!current.bytes || !current.matches) {
            if (current.bytes) {
                k_log.info("sync: dosya tarandıktan sonra değişti, sonraki geçişe kaldı: {}", c.path);
            } else {
                k_log.info("sync: dosya okunamadı, sonraki geçişe kaldı: {} ({})", c.path, current.bytes.error().text());
                if (is_unreadable(current.bytes.error()) && !stale.contains(job.change)) unreadable.push_back(c.path);
            }
            stale.insert(job.change);
            k = next_job(k + 1, {});
            if (k < jobs.size()) current = prepare(jobs[k]);
            continue;
        }
        if (!state.sleep_for(state.throttle().reserve(current.bytes->size()), client)) return fail("cancelled");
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
        if (quota_refused(state, *answer, e)) {
            quota_full = true;
            break;
        }
        return fail(std::move(e));
    }

    // The files hashed meanwhile, block by block as their names come: the names known by then and never
    // checked go to the service together, and each missing block is sent with the bytes it was named
    // from (read again and checked against its name only when those were not kept).
    auto check_known = [&](std::size_t from) -> Result<> {
        std::vector<std::string> names;
        for (std::size_t f = from; f < later.size() && names.size() < k_check_chunk; ++f) {
            for (const auto& n : ahead.known_names(f)) {
                if (names.size() < k_check_chunk && listed.insert(n).second) names.push_back(n);
            }
        }
        if (names.empty()) return {};
        return check_names(names);
    };
    for (std::size_t li = 0; li < later.size(); ++li) {
        const std::size_t ci = later[li];
        PendingChange& c = pending[ci];
        const auto scanned_blocks = static_cast<std::size_t>(
            std::max<std::int64_t>(1, (c.scanned_size + static_cast<std::int64_t>(k_block_size) - 1) /
                                          static_cast<std::int64_t>(k_block_size)));
        std::optional<std::pair<std::size_t, Prepared>> read_ahead;  // read while the block before went out
        for (std::size_t i = 0;; ++i) {
            const std::optional<std::string> name = ahead.wait_name(li, i);
            if (!name) break;
            // Taken at once, needed or not: the hashing waits while kept blocks fill the bound.
            std::optional<std::string> held = ahead.take_bytes(li, i);
            if (!listed.contains(*name)) VL_TRY(check_known(li));
            if (quota_full || stale.contains(ci) || !missing.contains(*name)) continue;
            if (stopped_since(state, generation)) return fail("cancelled");
            const float progress =
                (static_cast<float>(i) + 0.5f) / static_cast<float>(std::max(scanned_blocks, i + 1));
            update_status(state, [&](SyncStatusRec& s) { s.transferring = TransferRec{transfer_name(c.path), progress, "up"}; });
            Prepared block;
            if (held && ahead.settled(li)) {
                // The name was taken from these very bytes; they go out only while the file is as it was
                // when they were read, so the version committed is one the file held. A file changed just
                // before is read again and checked instead: its times may not show a second change.
                block.matches = ahead.unchanged(li);
                block.bytes = std::move(*held);
            } else if (read_ahead && read_ahead->first == i) {
                block = std::move(read_ahead->second);
            } else {
                block = prepare_block(c.local_path, i, *name);
            }
            read_ahead.reset();
            if (!block.bytes) {
                k_log.info("sync: dosya okunamadı, sonraki geçişe kaldı: {} ({})", c.path, block.bytes.error().text());
                if (is_unreadable(block.bytes.error()) && !stale.contains(ci)) unreadable.push_back(c.path);
                stale.insert(ci);
                continue;
            }
            if (!block.matches) {
                k_log.info("sync: dosya tarandıktan sonra değişti, sonraki geçişe kaldı: {}", c.path);
                stale.insert(ci);
                continue;
            }
            if (!state.sleep_for(state.throttle().reserve(block.bytes->size()), client)) return fail("cancelled");
            // The next block is read while this one goes out once the service said it lacks it (unless
            // the hashing keeps its bytes).
            const bool kept = ahead.holds_bytes() && ahead.settled(li);
            const std::optional<std::string> next = kept ? std::nullopt : ahead.known_name(li, i + 1);
            if (next && !listed.contains(*next)) VL_TRY(check_known(li));
            const std::int64_t next_length = std::clamp<std::int64_t>(
                c.scanned_size - static_cast<std::int64_t>((i + 1) * k_block_size), 0, k_block_size);
            Prepared upcoming;
            NamedThread reader;
            if (next && *next != *name && listed.contains(*next) && missing.contains(*next) &&
                next_length >= static_cast<std::int64_t>(k_read_ahead_min)) {
                auto t = NamedThread::spawn("velorn-sync-read", [&] { upcoming = prepare_block(c.local_path, i + 1, *next); });
                if (t) reader = std::move(*t);
            }
            // With kept bytes, the names hashed since the last check are checked while this block goes
            // out (on a connection of their own), so the next block does not wait for that answer.
            Result<> checked{};
            NamedThread checker;
            if (kept) {
                const std::optional<std::string> coming = ahead.known_name(li, i + 1);
                if (coming && !listed.contains(*coming)) {
                    auto t = NamedThread::spawn("velorn-sync-check", [&] { checked = check_known(li); });
                    if (t) {
                        checker = std::move(*t);
                    } else {
                        checked = check_known(li);
                    }
                }
            }
            const std::string path = "/api/sync/blocks/" + *name;
            Result<net::HttpResponse> answer = client.put_block(path, std::move(*block.bytes));
            if (reader.joinable()) {
                reader.join();
                read_ahead.emplace(i + 1, std::move(upcoming));
            }
            if (checker.joinable()) checker.join();
            if (!answer) return fail(answer.error());
            if (!checked) return fail(checked.error());
            if (answer->status >= 200 && answer->status <= 299) {
                missing.erase(*name);
                continue;
            }
            Error e = http_failure(*answer);
            if (quota_refused(state, *answer, e)) {
                quota_full = true;
                continue;
            }
            return fail(std::move(e));
        }
        Result<FileHashes> hashed = ahead.wait_result(li);
        if (!hashed) {
            k_log.debug("sync: dosya okunamadı, sonraki geçişe kaldı: {} ({})", c.path, hashed.error().text());
            if (is_unreadable(hashed.error()) && !stale.contains(ci)) unreadable.push_back(c.path);
            stale.insert(ci);
            continue;
        }
        if (ahead.holds_bytes() && ahead.settled(li) && !stale.contains(ci) && !ahead.unchanged(li)) {
            k_log.info("sync: dosya tarandıktan sonra değişti, sonraki geçişe kaldı: {}", c.path);
            stale.insert(ci);
            continue;
        }
        // Times that were recent when the hashing began may not show the next change.
        if (!ahead.settled(li)) c.scanned_mtime_ms = k_unsettled_mtime;
        c.size = hashed->size;
        c.hash = hashed->hash;
        c.blocks = hashed->blocks;
        c.upload_blocks = std::move(hashed->blocks);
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
