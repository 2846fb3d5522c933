#include "core/src/sync/mirror_targets.hpp"

#include <algorithm>

#include "core/src/sync/safe_names.hpp"

namespace velorn::core::sync {
std::vector<ScanTarget> mirror_scan_targets(const SyncConfig& config, const DeviceNames& names,
                                            const DeviceRoots& device_roots) {
    std::vector<ScanTarget> out;
    const auto mirror_root = mirror_root_folder(config);
    if (!mirror_root) return out;
    for (const MirrorCfg& mirror : config.mirrors) {
        if (!mirror.enabled) continue;
        const auto roots = device_roots.find(mirror.source_device_id);
        if (!names.contains(mirror.source_device_id) || roots == device_roots.end()) continue;
        const std::string device_folder = device_folder_name(names, mirror.source_device_id, config.share_mirrors);
        const std::string s(trim_slashes(mirror.source_path));
        for (const RootCfg& root : roots->second) {
            if (!root.enabled || root.mode != "rw") continue;
            const std::string r(trim_slashes(root.rel_path));
            std::string rel;
            std::string kind;
            if (s.empty() || r == s || r.starts_with(s + "/")) {
                rel = r;
                kind = root.kind;
            } else if (s.starts_with(r + "/")) {
                rel = s;
                kind = "dir";
            } else {
                continue;
            }
            // The root list comes from the service: a path must stay inside the device's mirror folder.
            if (!rel.empty() && !is_safe_rel_path(rel)) continue;
            const bool known = std::any_of(out.begin(), out.end(), [&](const ScanTarget& t) {
                return t.ns == mirror.source_device_id && t.root.rel_path == rel;
            });
            if (known) continue;
            std::filesystem::path local = *mirror_root / device_folder;
            if (!rel.empty()) local /= rel;
            if (held_for_copy_move(config, local)) continue;
            out.push_back(ScanTarget{mirror.source_device_id,
                                     RootCfg{local.string(), rel, kind, "rw", true, std::nullopt}});
        }
    }
    return out;
}

std::vector<ScanTarget> share_scan_targets(const SyncConfig& config) {
    std::vector<ScanTarget> out;
    const auto mirror_root = mirror_root_folder(config);
    if (!mirror_root) return out;
    for (const ShareMirrorCfg& s : config.share_mirrors) {
        if (!s.enabled || s.mode != "rw") continue;
        if (!is_safe_folder_name(s.owner_username) || !is_safe_folder_name(s.device_slug) || !is_safe_rel_path(s.path)) {
            continue;
        }
        const std::filesystem::path local = *mirror_root / s.owner_username / s.device_slug / s.path;
        if (held_for_copy_move(config, local)) continue;
        out.push_back(ScanTarget{
            s.device_id, RootCfg{local.string(), s.path, s.kind == "file" ? "file" : "dir", "rw", true, std::nullopt}});
    }
    return out;
}

std::vector<std::filesystem::path> writable_share_mirror_folders(const std::vector<ShareMirrorCfg>& shares,
                                                                 const std::optional<std::filesystem::path>& mirror_root) {
    std::vector<std::filesystem::path> out;
    if (!mirror_root) return out;
    for (const ShareMirrorCfg& s : shares) {
        if (!s.enabled || s.mode != "rw") continue;
        if (!is_safe_folder_name(s.owner_username) || !is_safe_folder_name(s.device_slug) || !is_safe_rel_path(s.path)) {
            continue;
        }
        out.push_back(*mirror_root / s.owner_username / s.device_slug / s.path);
    }
    return out;
}

std::vector<std::filesystem::path> paths_no_longer_wanted(const std::set<std::filesystem::path>& mirror_watch_set,
                                                          const std::vector<std::filesystem::path>& wanted) {
    std::vector<std::filesystem::path> out;
    for (const auto& p : mirror_watch_set) {
        if (std::find(wanted.begin(), wanted.end(), p) == wanted.end()) out.push_back(p);
    }
    return out;
}

}  // namespace velorn::core::sync
