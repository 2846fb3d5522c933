#include "core/src/sync/device/version_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>

#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/file_io.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync::device {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};
inline constexpr const char* k_bad_target = "Geçersiz hedef";

struct Snapshot {
    SyncConfig config;
    DeviceNames names;
    stdfs::path folder;
};

struct Placed {
    stdfs::path target;
    stdfs::path root;    // the folder it must stay inside
    stdfs::path anchor;  // the folder its folders are opened from with no link followed (LocalPlacement)
};

// Where the version goes: the engine's own placement, else the device's folder below the mirror root.
// Nothing goes through the path of an own root that leads to another folder than the root's.
Result<Placed> place(SyncState& state, const Snapshot& s, const NodeChange& change) {
    if (change_root_replaced(state, s.config, change)) return sync_fail(k_bad_target);
    if (auto placement = resolve_in_root(s.config, s.names, change)) {
        // A copy waiting for its move (or what would share its folder) takes nothing until it has moved.
        const bool own = s.config.device_id && *s.config.device_id == change.device_id;
        if (!own && held_for_copy_move(s.config, placement->root_dir)) return sync_fail(k_bad_target);
        if (!s.config.device_id || *s.config.device_id != change.device_id) make_copy_folder(*placement);
        auto inside = check_inside_root(placement->root_dir, placement->local_path);
        if (!inside) return sync_fail(k_bad_target);
        return Placed{*inside, placement->root_dir, placement->anchor};
    }
    if (s.config.mirror_root_error) return sync_fail(k_bad_target);
    const stdfs::path mirror_root = s.config.mirror_root.value_or(default_sync_folder());
    std::error_code ec;
    stdfs::create_directories(mirror_root, ec);
    const stdfs::path folder = mirror_root / device_folder_name(s.names, change.device_id, s.config.share_mirrors);
    if (held_for_copy_move(s.config, folder)) return sync_fail(k_bad_target);
    const stdfs::path local = folder / change.path;
    auto inside = check_inside_root(mirror_root, local);
    if (!inside) return sync_fail(k_bad_target);
    return Placed{*inside, mirror_root, mirror_root};
}

// A local file at `target` with edits the index does not know as synced is kept beside it as a conflict
// copy before the version replaces it. `at` names the target through the folder the version was made in
// (HeldTemp::at): the file looked at, and its copy, are there, never through a folder of the path that a
// link replaced meanwhile.
Result<> keep_unsynced_edits(const SyncEnv& env, const Snapshot& s, const DownloadArgs& args,
                             const stdfs::path& target, const stdfs::path& at, const std::string& incoming) {
    if (!is_regular_no_follow(at)) return {};
    // Only the file that was hashed, as it was, counts: one saved over it meanwhile is kept.
    const auto before = regular_file_state(at);
    auto current = hash_file_blocks(at);
    if (current && (!before || regular_file_state(at) != before)) current = fail("changed");
    if (current && current->hash == incoming) return {};
    if (current) {
        if (auto db = IndexDb::open(s.folder)) {
            const auto row = (*db)->index_get(args.device_id, args.path);
            if (row && row->hash == current->hash) return {};
        }
    }
    const stdfs::path kept = VL_TRY(keep_conflict_copy(at, conflict_stamp(env.state.clock().wall())));
    k_log.warn("sync: yerel değişiklik çakışma kopyası olarak saklandı: {} → {}", target.string(),
               (target.parent_path() / kept.filename()).string());
    return {};
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A new temporary file beside `target` that no other download uses, held open from its making: the
// body goes to this file, never through a folder of the path that a link replaced meanwhile.
Result<HeldTemp> create_download_temp(const stdfs::path& target, const stdfs::path& root) {
    for (int attempt = 0;; ++attempt) {
        const std::string tag = fmt::format("~{:08x}", static_cast<std::uint32_t>(random_u64()));
        const stdfs::path temp = pull_temp_path(target.parent_path() / (target.filename().string() + tag));
        if (auto made = VL_TRY(HeldTemp::create(temp, root))) return std::move(*made);
        if (attempt == 8) return fail(Error::from_errno(EEXIST));
    }
}

// The body length an answer's head announces, when it gives a plain decimal one.
std::optional<std::uint64_t> announced_length(const net::Headers& headers) {
    const auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    const std::string& text = it->second;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

}  // namespace

Result<stdfs::path> sync_download(const SyncEnv& env, const DownloadArgs& args) {
    auto client = VL_TRY(record_client(env.state));
    const Snapshot snap = env.state.with([](const SyncRecord& r) {
        return Snapshot{r.config, r.device_folder_names, r.folder};
    });
    if (!is_safe_rel_path(args.path)) return sync_fail("Geçersiz yol");

    NodeChange change;
    change.device_id = args.device_id;
    change.path = args.path;
    change.kind = "file";
    change.version_id = args.version_id;
    change.hash = args.hash;
    const Placed placed = VL_TRY(place(env.state, snap, change));
    const stdfs::path& target = placed.target;
    if (exists_no_follow(target) && !is_regular_no_follow(target)) return sync_fail(k_bad_target);

    // Its folders are made from the root's folder with no link followed (HeldTemp::create).
    auto made = create_download_temp(target, placed.anchor);
    if (!made && made.error().os_errno == ELOOP) return sync_fail(k_bad_target);
    const HeldTemp held = VL_TRY(std::move(made));
    const stdfs::path& temp = held.path;
    auto remove_temp = [&] { held.drop(); };
    // The command is told no size: the answer's head tells it. A body of announced length needs that
    // much of the write room; one of no announced length takes what any download of no known bound may.
    bool judged = false;
    bool short_of_room = false;
    auto request = client.request("GET", fmt::format("/api/sync/versions/{}/download", args.version_id));
    request.response_file = temp;
    request.max_body_in_memory = k_small_answer_max;  // a refusal's body
    request.on_headers = [&](long, const net::Headers& headers) -> net::BodyPlan {
        const auto announced = announced_length(headers);
        const auto room = announced ? download_room(temp.parent_path()) : unsized_download_room(temp.parent_path());
        judged = room.has_value();
        if (room && announced && *announced > *room) {
            short_of_room = true;
            return net::BodyTarget::Stop;
        }
        return net::BodyPlan(net::BodyTarget::Append, room, held.file.get());
    };
    auto response = client.send(std::move(request));
    if (!response) {
        remove_temp();
        if (short_of_room || (judged && response.error().code == "too_large")) return fail(Error::from_errno(ENOSPC));
        return fail(response.error());
    }
    if (!is_success(*response)) {
        // A refusal's body stays in memory (only a 2xx body goes to the file): its error text wins.
        net::HttpResponse failed = *response;
        if (failed.body.empty()) failed.body = fs::read_file(temp).value_or(std::string());
        remove_temp();
        return sync_fail(sync_http_error_text(failed));
    }

    if (!held.in_place(placed.root, target) || change_root_replaced(env.state, snap.config, change)) {
        k_log.warn("sync: hedef klasör indirme sırasında değişti: {}", args.path);
        remove_temp();
        return sync_fail(k_bad_target);
    }
    // The index records what is on the disk: the written bytes are hashed and must be the version's.
    auto written = hash_file_blocks(held.self());
    if (!written) {
        remove_temp();
        return fail(written.error());
    }
    if (written->hash != lower(args.hash)) {
        k_log.warn("sync: indirilen sürüm özeti tutmuyor ({}): beklenen {}, gelen {}", args.path, args.hash,
                   written->hash);
        remove_temp();
        return sync_fail("hash_mismatch");
    }
    pull_write_test_point(PullWriteStep::Place, target);
    if (auto kept = keep_unsynced_edits(env, snap, args, target, held.at(target.filename()), written->hash); !kept) {
        remove_temp();
        return fail(kept.error());
    }
    const std::int64_t mtime = settled_file_mtime_ms(held.self());
    if (auto moved = held.place(target.filename()); !moved) {
        remove_temp();
        return fail(moved.error());
    }

    auto db = IndexDb::open(snap.folder);
    if (!db) return fail(db.error());
    FileRow row;
    row.size = static_cast<std::int64_t>(written->size);
    row.mtime = mtime;
    row.hash = written->hash;
    row.version_id = args.version_id;
    row.blocks = join_blocks(written->blocks);
    (*db)->index_upsert(args.device_id, args.path, row, std::nullopt);
    db->reset();
    emit_sync_changed(env.state);
    return target;
}

}  // namespace velorn::core::sync::device
