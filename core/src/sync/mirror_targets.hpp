#pragma once
// The local copies whose edits go back to another device's namespace: writable mirrored roots of the
// user's other devices and writable share mirrors. Pure functions of the configuration and the tables
// the pull pass fills; they touch no file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/sync/config.hpp"
#include "core/src/sync/placement.hpp"

namespace velorn::core::sync {

using DeviceRoots = std::map<std::int64_t, std::vector<RootCfg>>;

// A folder (or file) to scan and the namespace its files belong to.
struct ScanTarget {
    std::int64_t ns = 0;
    RootCfg root;
};

// One target per enabled "rw" root of each enabled mirror's device (or per mirrored folder inside such
// a root), at mirror root/device folder/path. None while mirrorRootError is set; a device missing from
// either table gives none.
std::vector<ScanTarget> mirror_scan_targets(const SyncConfig& config, const DeviceNames& names,
                                            const DeviceRoots& device_roots);

// One target per enabled "rw" share mirror with safe names, at mirror root/owner/device slug/path; none
// without a mirror root.
std::vector<ScanTarget> share_scan_targets(const SyncConfig& config);

// The local folders of the enabled "rw" share mirrors with safe names, in list order; none without a
// mirror root.
std::vector<std::filesystem::path> writable_share_mirror_folders(const std::vector<ShareMirrorCfg>& shares,
                                                                 const std::optional<std::filesystem::path>& mirror_root);

// The watched mirror folders that are no longer wanted.
std::vector<std::filesystem::path> paths_no_longer_wanted(const std::set<std::filesystem::path>& mirror_watch_set,
                                                          const std::vector<std::filesystem::path>& wanted);

}  // namespace velorn::core::sync
