#pragma once
// Which folder each of this device's roots is in this run. A root is the folder its path led to when
// the user added it, or when this run first looked at it after the start (a path the user chose that is
// itself a link is their choice, and so is the folder it led to then). A path that later leads to
// another folder (the root moved away and a link or another folder of its name put in its place) no
// longer names the root: nothing there is sent, and nothing is written or deleted there, until the path
// leads to the root's folder again or the user adds the folder anew. An empty folder made at the path
// itself (no link) is the root's: it has nothing of another place, and what comes into it is at the
// user's path. The mirror root (the folder of the other devices' copies) is checked as a root of its
// own, so that no copy is written, moved or deleted in another folder put at its path. The folders are
// noted in memory for the run; what tells a root's folder at the next start (its marker's token and its
// inode, `RootIdentity`) is kept in the configuration, so a folder put at the path while the application
// was closed is not taken for the root either; the mirror root's alike (its marker made when it is
// noted, as the push makes a folder root's). Blocks on the file system
// for a stat (and a listing of a folder that is not the root's, a read of its marker).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/config.hpp"
#include "core/src/sync/records.hpp"

namespace velorn::core::sync {

class SyncState;

// The failure of a pass that met roots whose path leads to another folder now.
inline constexpr const char* k_root_replaced_code = "root_replaced";
// The folders one root's path may lead to in a run: the one it was added as and the empty folders
// made at its path since.
inline constexpr std::size_t k_root_folders_max = 8;

// The folder a root's path names: a folder root's own path, the folder holding a file root.
std::filesystem::path root_folder_path(const RootCfg& root);

// The folder `path` leads to now (links followed); none when it leads to no folder.
std::optional<FileId> folder_id(const std::filesystem::path& path);

enum class RootSeen {
    Same,      // the root's folder, a root not looked at before in this run, or an empty folder (no
               // link) made at its path (both noted now)
    Replaced,  // another folder than the one noted for it
    Away,      // no folder there (removed, or a drive not mounted)
};

// What the root's path leads to now against the folders noted for it, noting it when none is.
RootSeen check_root_identity(SyncState& state, const RootCfg& root);

// The change lies in an own root whose path leads to another folder than the root's (or, for a folder
// deletion, such a root lies inside the folder): nothing is written or deleted through that path.
bool change_root_replaced(SyncState& state, const SyncConfig& config, const NodeChange& change);

// The folders the roots added (by the user, now) lead to become theirs; the paths of roots no longer
// listed are forgotten. `before` is the root list they replace.
void note_added_roots(SyncState& state, const std::vector<RootCfg>& before, const std::vector<RootCfg>& after);

// The mirror root (the folder of other devices' copies) as a folder root of its own, for the check above
// and the status; none while it has none.
std::optional<RootCfg> mirror_root_as_root(const SyncConfig& config);

// What the mirror root's path leads to now, as for a root. The default folder, gone, is made anew
// first (the pull would make it for the next copy) and is the mirror root from then on; a folder the
// user chose that is gone is away.
RootSeen check_mirror_root_identity(SyncState& state, const SyncConfig& config);

// The folder the mirror root's path leads to now is the mirror root (the user chose it now); `before`
// is the mirror root it replaces, forgotten unless a root uses its path.
void note_mirror_root(SyncState& state, const SyncConfig& before, const SyncConfig& after);

// "root_replaced" with the user's text, naming the roots.
Error root_replaced_error(const std::vector<RootCfg>& roots);

// The status's list of roots stopped on their own (`SyncStatusRec::root_errors`) made anew from what
// each enabled root's path, and the mirror root's, lead to now; published when it changed.
void refresh_root_errors(SyncState& state);

}  // namespace velorn::core::sync
