// Applying one remote file version to its local target, cheapest way first.

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/file_io.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/folder_delete.hpp"
#include "core/src/sync/ignore.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

// A move between two file systems (out of a drive mounted inside the root): a copy through a temporary
// file in the new folder, then the old file removed, each through the folders opened below their roots.
// On failure (also when the old file cannot be removed) the old file stays and no copy is left.
std::error_code move_across_file_systems(const EntryBelowRoot& from, const EntryBelowRoot& to,
                                         const stdfs::path& target, const stdfs::path& root_dir) {
    auto as_code = [](const Error& e) { return std::error_code(e.os_errno ? e.os_errno : EIO, std::generic_category()); };
    auto made = create_held_pull_temp(target, root_dir);
    if (!made) return as_code(made.error());
    const HeldTemp& temp = *made;
    std::error_code ec;
    stdfs::copy_file(from.at(), temp.self(), stdfs::copy_options::overwrite_existing, ec);
    // As every pulled file takes its place: the temporary file's owner mark does not stay on it. A file
    // made at the new name meanwhile is not replaced.
    if (!ec && rename_no_replace_at(temp.dir.get(), temp.path.filename().c_str(), to.folder.get(), to.name.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
        temp.drop();
        return ec;
    }
    fs::clear_part_owner(temp.file.get());
    if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) {
        ec = std::error_code(errno, std::generic_category());
        (void)::unlinkat(to.folder.get(), to.name.c_str(), 0);
    }
    return ec;
}
inline constexpr log::Target k_log{"core::sync"};
using Json = nlohmann::ordered_json;

Result<> flush_file(const stdfs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(Error::from_errno(err));
    return {};
}

// A failure of the file system that belongs to this path (its name, a folder in the way, a link,
// rights), not to the disk as a whole: the change waits for another try and the pass goes on.
bool is_path_fault(const Error& e) {
    switch (e.os_errno) {
        case ENAMETOOLONG: case ENOTDIR: case EISDIR: case EEXIST: case ELOOP: case EACCES: case EPERM:
        case EILSEQ: case EINVAL: case ENOENT: case EBUSY: case ETXTBSY:
            return true;
        default:
            return false;
    }
}

template <typename T>
Result<T> at_path(const NodeChange& c, Result<T> r) {
    if (!r && is_path_fault(r.error())) return fail(pull_change_failure(k_pull_later_code, c, r.error().text()));
    return r;
}

// The temporary file is still at its name, and `target` still lies where it was placed in its root,
// which is still the root's folder.
bool held_in_place(PageContext& page, const NodeChange& c, const HeldTemp& held, const stdfs::path& target) {
    const auto placement = resolve_in_root(page.config, page.names, c);
    return placement && held.in_place(placement->root_dir, target) && !change_root_replaced(page.state, page.config, c);
}

Error no_room(const NodeChange& c) {
    k_log.warn("sync: diskte yer yok, bekletiliyor: {}", c.path);
    return pull_change_failure(k_pull_later_code, c, "diskte yer yok");
}

Error moved_folder(const NodeChange& c) {
    k_log.warn("sync: hedef klasör değişti, bekletiliyor: {}", c.path);
    return pull_change_failure(k_pull_later_code, c, "hedef klasör değişti");
}

// The temporary file a version is rebuilt in, in a folder inside the change's root.
Result<HeldTemp> make_held_temp(PageContext& page, const NodeChange& c, const stdfs::path& target) {
    const auto placement = resolve_in_root(page.config, page.names, c);
    if (!placement) return fail(pull_change_failure(k_pull_later_code, c, "yol kullanılamıyor"));
    if (change_root_replaced(page.state, page.config, c)) return fail(moved_folder(c));
    auto made = create_held_pull_temp(target, placement->anchor);
    if (!made && made.error().os_errno == ELOOP) return fail(moved_folder(c));
    return at_path(c, std::move(made));
}

enum class Replace { Yes, Skip };

// Before `target` is replaced: a local file whose content the index does not know as synced (or that
// differs from the incoming version while the node is in conflict) is kept as a conflict copy, which
// the next push uploads. The file stays at `target` until the caller renames the new version over it.
// When the copy fails the change is skipped and the file stays. `at` names the target through the
// folder the new version was made in (HeldTemp::at): the file looked at, and its copy, are there.
Replace protect_local_edits(PageContext& page, const NodeChange& c, const stdfs::path& target, const stdfs::path& at,
                            const std::optional<FileRow>& base) {
    if (!exists_no_follow(at)) return Replace::Yes;
    // Only the file that was hashed, as it was, counts as synced: one saved over it or written to
    // meanwhile is kept.
    const auto before = regular_file_state(at);
    auto current = hash_file_blocks(at);
    if (current && before && regular_file_state(at) == before) {
        const bool unsynced = !base || current->hash != base->hash;
        const bool conflicting = c.has_conflict && current->hash != *c.hash;
        if (!unsynced && !conflicting) return Replace::Yes;
    }
    const auto made = page.conflict_copies.find(c.id);
    auto kept = keep_conflict_copy(at, conflict_stamp(page.state.clock().wall()),
                                   made == page.conflict_copies.end() ? std::string_view() : std::string_view(made->second));
    if (!kept) {
        k_log.warn("sync: yerel değişiklik korunamadı, değişiklik atlandı: {} ({})", target.string(), kept.error().text());
        return Replace::Skip;
    }
    k_log.warn("sync: yerel değişiklik çakışma kopyası olarak saklandı: {} → {}", target.string(),
               (target.parent_path() / kept->filename()).string());
    page.conflict_copies[c.id] = kept->filename().string();
    ConflictRec rec{c.path, sync_timestamp_now(page.state), c.id, c.device_id, 0, c.version_id.value_or(0)};
    const bool fresh = page.state.with([&](SyncRecord& r) {
        for (const ConflictRec& k : r.conflicts) {
            if (k.node_id == c.id) return false;
        }
        add_conflict(r.conflicts, rec);
        return true;
    });
    if (fresh) emit_sync_conflict(page.state, rec);
    return Replace::Yes;
}

// Writes the row of a version now held at `c.path`; `mtime` as `settled_file_mtime_ms` read before the
// content was hashed (after, an edit that came meanwhile would pass for the version).
void record_version(PageContext& page, const NodeChange& c, std::int64_t size, std::int64_t mtime,
                    const std::optional<std::string>& blocks) {
    page.db.index_upsert(c.device_id, c.path, FileRow{size, mtime, *c.hash, c.version_id, blocks}, c.id);
}

// The node was at another name here, and its version now stands at its new one without that file
// having moved along (a file was made at the new name, say): the old file goes with its row when it is
// unchanged. One edited here stays, with its row, and goes up as a file of its own.
void drop_old_place(PageContext& page, const NodeChange& c, const stdfs::path& target, const std::optional<RelRow>& old) {
    if (!old || old->rel == c.path) return;
    NodeChange at_old = c;
    at_old.path = old->rel;
    const auto old_target = target_path_for_change(page.config, page.names, at_old);
    if (!old_target) return;
    std::error_code ec;
    if (stdfs::equivalent(*old_target, target, ec)) return;
    if (exists_no_follow(*old_target)) {
        const auto placement = resolve_in_root(page.config, page.names, at_old);
        if (!placement) return;
        delete_if_unchanged(placement->anchor, *old_target, old->row);
        if (exists_no_follow(*old_target)) return;
    }
    page.db.index_delete(c.device_id, old->rel);
}

// 64 lowercase hexadecimal digits.
bool is_block_name(const std::string& h) {
    return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

struct GiveUp {
    std::optional<Error> failure;  // logged; none: given up quietly
};

// Rebuilds the version in `temp` from the local file's blocks and downloaded ones; the number of
// blocks taken from the local file on success.
std::expected<std::size_t, GiveUp> assemble(PageContext& page, const NodeChange& c, const stdfs::path& target,
                                            const HeldTemp& held, const FileRow& base) {
    auto loud = [](Error e) { return std::unexpected(GiveUp{std::move(e)}); };
    const auto quiet = std::unexpected(GiveUp{});
    status_begin_download(page.state, c.path);

    auto answer = page.client.get(fmt::format("/api/sync/nodes/{}/versions", c.id), k_version_list_max);
    if (!answer) return loud(answer.error());
    if (answer->status < 200 || answer->status > 299) return quiet;
    auto versions = parse_ordered_json_or_discarded(answer->body);
    if (versions.is_discarded()) return loud(decode_failure("the version list is not JSON"));
    if (!versions.is_array()) return loud(decode_failure("the version list is not an array"));
    std::vector<std::string> blocks;
    bool found = false;
    for (const auto& v : versions) {
        if (!v.is_object()) continue;
        auto id = v.find("id");
        if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() != *c.version_id) continue;
        auto list = v.find("blocks");
        if (list == v.end() || !list->is_array()) return quiet;
        for (const auto& b : *list) {
            if (b.is_string()) blocks.push_back(digest_from_service(b.get<std::string>()));
        }
        found = true;
        break;
    }
    if (!found || blocks.empty()) return quiet;
    // A list that cannot make the version (names that are no block digests, more blocks than its size
    // holds) is not followed: the whole version is downloaded instead.
    const std::uint64_t size = c.size && *c.size > 0 ? static_cast<std::uint64_t>(*c.size) : 0;
    if (blocks.size() > std::max<std::uint64_t>(1, (size + k_block_size - 1) / k_block_size) ||
        !std::all_of(blocks.begin(), blocks.end(), is_block_name)) {
        return quiet;
    }

    std::map<std::string, std::size_t> local;
    const std::vector<std::string> base_blocks = split_blocks(*base.blocks);
    for (std::size_t i = 0; i < base_blocks.size(); ++i) local.emplace(base_blocks[i], i);
    std::set<std::string> known;
    for (const auto& [h, i] : local) known.insert(h);
    const std::size_t k = count_known_blocks(blocks, known);
    if (k == 0) return quiet;

    auto writer = FileWriter::empty_copy(held.file.get());
    if (!writer) return loud(writer.error());
    for (const std::string& h : blocks) {
        if (auto it = local.find(h); it != local.end()) {
            auto bytes = read_file_block(target, it->second);
            if (!bytes) return loud(bytes.error());
            if (sha256_hex(*bytes) != h) return quiet;
            if (auto w = writer->write(*bytes); !w) return loud(w.error());
            continue;
        }
        // No block is longer than this: a longer answer is not read past it.
        auto request = page.client.request("GET", "/api/sync/blocks/" + h);
        request.max_body_in_memory = k_block_size;
        auto block = page.client.send(std::move(request));
        if (!block) return loud(block.error());
        if (block->status < 200 || block->status > 299 || block->body.size() > k_block_size) return quiet;
        if (!page.state.sleep_for(page.state.throttle().reserve(block->body.size()), page.client)) return loud(Error{"cancelled", {}, {}, 0});
        const auto* data = reinterpret_cast<const std::uint8_t*>(block->body.data());
        if (auto w = writer->write(std::span(data, block->body.size())); !w) return loud(w.error());
    }
    if (auto f = writer->finish(); !f) return loud(f.error());
    auto assembled = hash_file_blocks(held.self());
    if (!assembled || assembled->hash != *c.hash) return quiet;
    k_log.info("sync: blok birleştirme {} → {}/{} blok yerelden", target.string(), k, blocks.size());
    return k;
}

// The total bytes of a ranged answer ("bytes 0-4194303/9000000"), when it says.
std::optional<std::uint64_t> content_range_total(const net::HttpResponse& r) {
    auto it = r.headers.find("content-range");
    if (it == r.headers.end()) return std::nullopt;
    const auto slash = it->second.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    try {
        return std::stoull(it->second.substr(slash + 1));
    } catch (...) {
        return std::nullopt;
    }
}

// The bytes that arrived are not the version: nothing is replaced and the index stays, so the pass
// remembers the version for another try.
Error bad_version(const NodeChange& c) {
    Error e;
    e.code = k_hash_mismatch_code;
    e.user_text = fmt::format("İndirilen sürümün özeti uyuşmuyor: {}", c.path);
    return e;
}

// Downloads the whole version into `temp`. A refusal of the service is logged and fails the change
// for another try. A body longer than the version's declared size is a bad version: reading stops one
// byte past it.
Result<> download_whole(PageContext& page, const NodeChange& c, const HeldTemp& held) {
    const stdfs::path& temp = held.path;
    SyncState& state = page.state;
    const std::string path = fmt::format("/api/sync/versions/{}/download", *c.version_id);
    const std::uint64_t size_hint = c.size && *c.size > 0 ? static_cast<std::uint64_t>(*c.size) : 0;
    // Without a declared size the body may take what any download of no known bound may, no more.
    const bool sized = c.size && *c.size >= 0;
    std::optional<std::uint64_t> cap = sized ? std::optional(static_cast<std::uint64_t>(*c.size) + 1)
                                             : unsized_download_room(temp.parent_path());
    // One request whose body joins the `offset` bytes already in `temp`.
    auto get = [&](std::uint64_t offset, std::vector<std::pair<std::string, std::string>> extra,
                   std::function<void(const net::Progress&)> on_progress) -> Result<net::HttpResponse> {
        std::optional<std::uint64_t> left;
        if (cap) left = *cap > offset ? *cap - offset : 0;
        auto answer = page.client.get_to_file(path, temp, std::move(extra), std::move(on_progress), left, held.file.get());
        if (!answer && cap && answer.error().code == "too_large") return fail(sized ? bad_version(c) : no_room(c));
        return answer;
    };
    auto last_report = std::chrono::steady_clock::now();
    auto report = [&](std::uint64_t received, std::uint64_t total) {
        if (total == 0) total = size_hint;
        if (total == 0) total = 1;
        const float progress = static_cast<float>(static_cast<double>(received) / static_cast<double>(total));
        update_status(state, [&](SyncStatusRec& s) {
            if (s.transferring) s.transferring->progress = progress;
        });
    };
    auto refused = [&](const net::HttpResponse& r) -> Result<> {
        k_log.warn("sync: indirilemedi {} ({})", c.path, r.status);
        return fail(pull_change_failure(k_pull_later_code, c, fmt::format("HTTP {}", r.status)));
    };
    auto fresh = [&]() -> Result<> {
        if (::ftruncate(held.file.get(), 0) != 0) return fail(Error::from_errno(errno));
        return {};
    };

    VL_TRY(fresh());
    if (state.throttle().limit_kbps() == 0) {
        auto answer = VL_TRY(get(0, {}, [&](const net::Progress& p) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report < std::chrono::milliseconds(200)) return;
            last_report = now;
            report(p.received, p.received_total);
        }));
        if (answer.status < 200 || answer.status > 299) return refused(answer);
        report(answer.body_bytes, answer.body_bytes);
        return {};
    }

    // Under a bandwidth limit the version comes in 4 MiB ranges, each paced by the throttle.
    std::uint64_t offset = 0;
    for (;;) {
        // Sync stopped since the pass began: no further range.
        if (page.client.cancelled()) return fail("cancelled");
        const std::string range = fmt::format("bytes={}-{}", offset, offset + k_block_size - 1);
        auto answer = VL_TRY(get(offset, {{"Range", range}}, {}));
        if (answer.status == 416) break;
        if (answer.status == 200 && offset > 0) {
            // The service ignored the range: start over with the whole body.
            VL_TRY(fresh());
            offset = 0;
            answer = VL_TRY(get(0, {}, {}));
            if (answer.status < 200 || answer.status > 299) return refused(answer);
        } else if (answer.status < 200 || answer.status > 299) {
            return refused(answer);
        }
        offset += answer.body_bytes;
        if (!state.sleep_for(state.throttle().reserve(answer.body_bytes), page.client)) return fail("cancelled");
        const auto total = content_range_total(answer);
        report(offset, total.value_or(0));
        if (answer.status == 200 || answer.body_bytes < k_block_size || (total && offset >= *total)) break;
    }
    return {};
}

}  // namespace

Error pull_change_failure(const char* code, const NodeChange& c, std::string_view why) {
    Error e;
    e.code = code;
    e.detail = fmt::format("{}: {}", c.path, why);
    return e;
}

Result<> apply_file_version(PageContext& page, const NodeChange& c, const stdfs::path& target) {
    const std::int64_t ns = c.device_id;
    const std::string& rel = c.path;
    const std::string& want = *c.hash;

    // 1. The index already knows this content.
    const std::optional<FileRow> row = page.db.index_get(ns, rel);
    if (row && row->hash == want) {
        FileRow r = *row;
        r.version_id = c.version_id;
        page.db.index_upsert(ns, rel, r, c.id);
        return {};
    }
    // 3. Moved on the other side: move the local file along when it is unchanged. (Before step 2: on a
    // disk that does not tell the case of letters apart, a new name that differs only in case already
    // names the file.)
    std::optional<FileRow> base = row;
    const std::optional<RelRow> moved_from = page.db.index_find_by_node(ns, c.id);
    if (const auto& moved = moved_from; moved && moved->rel != rel) {
        NodeChange old = c;
        old.path = moved->rel;
        const auto old_target = target_path_for_change(page.config, page.names, old);
        std::error_code same_ec;
        const bool case_only = old_target && stdfs::equivalent(*old_target, target, same_ec);
        // Looked at and moved through the folders of both names, opened from their roots' folders with no
        // link followed: a folder of either path swapped for a link meanwhile has nothing moved through it.
        const auto new_placement = resolve_in_root(page.config, page.names, c);
        std::optional<EntryBelowRoot> from;
        if (const auto old_placement = old_target && new_placement ? resolve_in_root(page.config, page.names, old) : std::nullopt) {
            if (auto opened = open_entry_below_root(old_placement->anchor, *old_target, false)) from = std::move(*opened);
        }
        if (from && is_regular_no_follow(from->at()) && (!exists_no_follow(target) || case_only)) {
            const std::int64_t moved_mtime = settled_file_mtime_ms(from->at());
            auto h = hash_file_blocks(from->at());
            std::error_code ec;
            if (h && h->hash == moved->row.hash) {
                auto to = open_entry_below_root(new_placement->anchor, target, true);
                if (to) pull_write_test_point(PullWriteStep::Move, target);
                if (!to) {
                    ec = std::error_code(to.error().os_errno ? to.error().os_errno : EIO, std::generic_category());
                } else if (case_only) {
                    // A rename between two names of one file changes nothing there: through a name of its
                    // own, one the push does not ignore, so that a stop between the two renames leaves a
                    // file the next push sends as a move, never a deletion.
                    // A name another file holds is passed over, never renamed over.
                    // The step carries our mark and both names, so that a later scan finishes or
                    // undoes a move a crash cut short.
                    const int step_fd = ::openat(from->folder.get(), from->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                    if (step_fd >= 0) mark_move_step(step_fd, from->name, to->name);
                    std::string step;
                    for (int n = 0; n <= 16; ++n) {
                        step = pull_temp_path(n == 0 ? target
                                                     : target.parent_path() / (target.filename().string() + "~" + std::to_string(n)))
                                   .filename()
                                   .string();
                        step.replace(step.size() - k_temp_suffix.size(), k_temp_suffix.size(), k_move_step_suffix);
                        ec.clear();
                        if (rename_no_replace_at(from->folder.get(), from->name.c_str(), to->folder.get(), step.c_str()) == 0) break;
                        ec = std::error_code(errno, std::generic_category());
                        if (errno != EEXIST) break;
                    }
                    if (!ec && ::renameat(to->folder.get(), step.c_str(), to->folder.get(), to->name.c_str()) != 0) {
                        ec = std::error_code(errno, std::generic_category());
                        (void)::renameat(to->folder.get(), step.c_str(), from->folder.get(), from->name.c_str());
                    }
                    if (step_fd >= 0) {
                        clear_move_step(step_fd);
                        ::close(step_fd);
                    }
                } else if (rename_no_replace_at(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str()) != 0) {
                    // A file made at the new name since it was looked at stays: the move waits for
                    // the download below, which keeps that file as a conflict copy.
                    ec = std::error_code(errno, std::generic_category());
                    if (ec == std::errc::cross_device_link) ec = move_across_file_systems(*from, *to, target, new_placement->anchor);
                }
                if (!ec) {
                    page.db.index_delete(ns, moved->rel);
                    k_log.info("sync: yeniden adlandırıldı {} → {}", moved->rel, rel);
                    // The row moves with the file: should the new content not come now, the file at its
                    // new place is still known as synced, not sent again as a new one.
                    const bool same = moved->row.hash == want;
                    page.db.index_upsert(ns, rel,
                                         FileRow{moved->row.size, moved_mtime, moved->row.hash,
                                                 same ? c.version_id : moved->row.version_id, moved->row.blocks},
                                         c.id);
                    if (same) return {};
                    base = moved->row;
                }
            }
        }
    }
    // 2. The local file already holds it.
    if (exists_no_follow(target)) {
        const std::int64_t mtime = settled_file_mtime_ms(target);
        auto h = hash_file_blocks(target);
        if (h && h->hash == want) {
            record_version(page, c, c.size.value_or(0), mtime, join_blocks(h->blocks));
            drop_old_place(page, c, target, moved_from);
            return {};
        }
    }

    // A version larger than the room the disk has waits: it would fill the disk.
    if (const auto room = download_room(target.parent_path()); room && c.size && *c.size > 0 && static_cast<std::uint64_t>(*c.size) > *room) {
        return fail(no_room(c));
    }

    // 4-5. Assemble from the blocks the local file still holds.
    if (base && base->blocks && exists_no_follow(target)) {
        auto current = hash_file_blocks(target);
        if (current && current->hash == base->hash) {
            const HeldTemp held = VL_TRY(make_held_temp(page, c, target));
            auto assembled = assemble(page, c, target, held, *base);
            if (assembled) {
                if (!held_in_place(page, c, held, target)) {
                    held.drop();
                    return fail(moved_folder(c));
                }
                // From here on the file is written through the folder it was made in, never by its
                // path, which a folder swapped for a link may lead elsewhere by now.
                pull_write_test_point(PullWriteStep::Place, target);
                if (protect_local_edits(page, c, target, held.at(target.filename()), base) == Replace::Skip) {
                    held.drop();
                    return fail(pull_change_failure(k_pull_later_code, c, "yerel değişiklik korunamadı"));
                }
                const std::int64_t mtime = settled_file_mtime_ms(held.self());
                if (auto moved = at_path(c, held.place(target.filename())); !moved) {
                    held.drop();
                    return moved;
                }
                auto h = hash_file_blocks(held.at(target.filename()));
                record_version(page, c, c.size.value_or(0), mtime, h ? join_blocks(h->blocks) : std::nullopt);
                drop_old_place(page, c, target, moved_from);
                return {};
            }
            if (assembled.error().failure) {
                k_log.warn("sync: birleştirme başarısız {}: {}", c.path, assembled.error().failure->text());
            }
            held.drop();
        }
    }

    // 6. The whole version.
    update_status(page.state, [&](SyncStatusRec& s) {
        s.state = "syncing";
        s.transferring = TransferRec{transfer_name(c.path), 0.0f, "down"};
    });
    // The folders it goes in are made from the root's folder with no link followed (HeldTemp::create).
    pull_write_test_point(PullWriteStep::Folders, target);
    const HeldTemp held = VL_TRY(make_held_temp(page, c, target));
    // Whatever ends the download early leaves no partial file behind.
    if (auto downloaded = download_whole(page, c, held); !downloaded) {
        held.drop();
        return downloaded;
    }
    if (!held_in_place(page, c, held, target)) {
        held.drop();
        return fail(moved_folder(c));
    }
    // The file held is what is checked and put in place, through the folder it was made in.
    auto hashed = hash_file_blocks(held.self());
    if (!hashed || hashed->hash != want) {
        held.drop();
        return fail(bad_version(c));
    }
    if (auto flushed = flush_file(held.self()); !flushed) {
        held.drop();
        return flushed;
    }
    pull_write_test_point(PullWriteStep::Place, target);
    if (protect_local_edits(page, c, target, held.at(target.filename()), base) == Replace::Skip) {
        held.drop();
        return fail(pull_change_failure(k_pull_later_code, c, "yerel değişiklik korunamadı"));
    }
    const std::int64_t mtime = settled_file_mtime_ms(held.self());
    if (auto moved = at_path(c, held.place(target.filename())); !moved) {
        held.drop();
        return moved;
    }
    record_version(page, c, static_cast<std::int64_t>(hashed->size), mtime, join_blocks(hashed->blocks));
    drop_old_place(page, c, target, moved_from);
    return {};
}

}  // namespace velorn::core::sync
