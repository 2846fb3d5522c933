#pragma once
// Where a file of the service lives on this computer: in one of this device's roots, in the local copy
// of a share mirror (mirror root/owner/device slug/path) or of another device (mirror root/device
// folder/path). Service paths are checked before they are joined, and every result must stay inside its
// folder after links are followed. Blocks on the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/sync/config.hpp"
#include "core/src/sync/records.hpp"

namespace velorn::core::sync {

// Device id -> slug, from the service's device list.
using DeviceNames = std::map<std::int64_t, std::string>;

struct RootMatch {
    std::size_t index = 0;               // into the roots list
    std::filesystem::path local_path;    // the root's folder joined with the rest of the path
};

// `prefix` (trailing "/" removed) equals `p` or is followed by "/" in it: `p` is at or below it. An empty
// prefix covers nothing but the empty path (callers that mean "everything" say so themselves).
bool path_covers(std::string_view prefix, std::string_view p);

// The first enabled root that covers service path `p`: a "file" root covers exactly its relPath; a
// folder root its relPath (trailing "/" removed) and everything below; an empty relPath everything.
std::optional<RootMatch> map_root_path(const std::vector<RootCfg>& roots, std::string_view p);

// The local path of `rel` under the first enabled root that covers it.
std::optional<std::filesystem::path> local_path_for_rel(const std::vector<RootCfg>& roots, std::string_view rel);

// The service path of a local file inside `root`, or none when it is outside, or when its name is not
// valid UTF-8 (it could not reach the service as it is).
std::optional<std::string> rel_path_for_local(const RootCfg& root, const std::filesystem::path& local_path);
// The same for `rest`, a "/"-separated path below the folder of a folder root.
std::optional<std::string> rel_path_below_root(const RootCfg& root, std::string_view rest);
// The same written into `out` (its storage reused from one file to the next); false for none.
bool rel_path_below_root(const RootCfg& root, std::string_view rest, std::string& out);

// The folder that holds mirrors and share mirrors: mirrorRoot, else the default; none while
// mirrorRootError is set.
std::optional<std::filesystem::path> mirror_root_folder(const SyncConfig& config);

// The folder name of another device below the mirror root: its slug when that is a safe single name
// that no device of a lower id has, not of a fallback form ("device-<number>", "device-<number>~<number>")
// other than its own and not the owner of one of `shares`, else its fallback: "device-<id>", or when a
// share owner has that name, the first "device-<id>~<n>" (n from 2) that none has.
std::string device_folder_name(const DeviceNames& names, std::int64_t device_id,
                               const std::vector<ShareMirrorCfg>& shares);

// `folder` lies at or below a copy that waits for its move, or the folder it is to move to: nothing
// there is written, deleted or scanned until the copy has moved.
bool held_for_copy_move(const SyncConfig& config, const std::filesystem::path& folder);

struct LocalPlacement {
    std::filesystem::path root_dir;    // the folder the file must stay inside
    std::filesystem::path local_path;
    // The folder whose path is the user's own choice, from which the folders below it are opened with no
    // link followed (folder_below_root.hpp): the root's folder for an own root, the mirror root for a
    // copy (whose own folder below it a local program may have swapped for a link).
    std::filesystem::path anchor;
};

// Logs "sync: güvensiz yol atlandı: {}" and gives none for an unsafe service path.
std::optional<LocalPlacement> resolve_in_root(const SyncConfig& config, const DeviceNames& names,
                                              const NodeChange& change);

// Why a change has no local path: nothing here syncs it (no covering root or mirror, or a name only this
// computer uses: ".velorn-tmp" files, ".velornignore", a root's marker); its service path is unsafe; or
// its place cannot be written now (the root folder is gone, the target is a link, or links lead out of
// the root).
enum class Unplaced { NotSynced, Unsafe, Blocked };

// The folder of another device's copy (or of a share's) made where missing: the mirror root by its
// path, the folders below it from there with no link followed (folder_below_root.hpp), so that a link
// put in place of one of them gets nothing made through it.
void make_copy_folder(const LocalPlacement& placement);

// The checked local path for a change; creates the folder of another device's copy first.
std::expected<std::filesystem::path, Unplaced> place_change(const SyncConfig& config, const DeviceNames& names,
                                                            const NodeChange& change);
std::optional<std::filesystem::path> target_path_for_change(const SyncConfig& config, const DeviceNames& names,
                                                            const NodeChange& change);

// The canonical form of `target` when it lies strictly inside `root_dir` after links are followed and
// is not itself a link; else none ("sync: kök dışı hedef atlandı: {}" when it leaves the root).
std::optional<std::filesystem::path> check_inside_root(const std::filesystem::path& root_dir,
                                                       const std::filesystem::path& target);

// The temporary file a download is rebuilt in: the target's name + ".velorn-tmp", beside it. A name
// too long for that is cut (to whole characters) and marked with a digest of the whole name.
std::filesystem::path pull_temp_path(const std::filesystem::path& target);

// A text in double quotes with quotes, backslashes and control characters escaped, for log lines.
std::string debug_quoted(std::string_view text);

}  // namespace velorn::core::sync
