#include "core/src/sync/device/folder_gate.hpp"

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/fs/share_path.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/command_error.hpp"

namespace velorn::core::sync::device {
namespace {

inline constexpr log::Target k_log{"core::sync"};

std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

void PickedFolders::add(const std::filesystem::path& canonical) {
    std::lock_guard lock(m_mutex);
    const bool listed = std::any_of(m_folders.begin(), m_folders.end(),
                                    [&](const auto& f) { return same_folder_path(f, canonical); });
    if (!listed) m_folders.push_back(canonical);
    while (m_folders.size() > k_capacity) m_folders.erase(m_folders.begin());
}

bool PickedFolders::contains(const std::filesystem::path& path) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_folders.begin(), m_folders.end(), [&](const auto& f) { return same_folder_path(f, path); });
}

std::vector<std::filesystem::path> PickedFolders::list() const {
    std::lock_guard lock(m_mutex);
    return m_folders;
}

std::expected<std::filesystem::path, std::string> PolicyFolderGate::check_folder(std::string_view path) const {
    if (path.empty()) return std::unexpected("invalid");
    auto canonical = weak_canonicalize(std::filesystem::path(path));
    if (!canonical) return std::unexpected("invalid");
    if (fs::share_path_allowed(*canonical, m_home, m_protected)) return std::unexpected("invalid");
    return *canonical;
}

Result<std::vector<RootCfg>> check_roots_update(const FolderGate& gate, const std::vector<RootCfg>& current,
                                                const std::vector<RootCfg>& requested) {
    std::vector<RootCfg> out;
    out.reserve(requested.size());
    for (const RootCfg& root : requested) {
        auto kept = std::find_if(current.begin(), current.end(),
                                 [&](const RootCfg& c) { return c.local_path == root.local_path; });
        if (kept == current.end()) {
            auto canonical = weak_canonicalize(std::filesystem::path(root.local_path));
            if (!canonical || !gate.is_picked_folder(*canonical)) return sync_fail(k_folder_not_picked);
        }
        if (root.enabled) {
            auto checked = gate.check_folder(root.local_path);
            if (!checked) return sync_fail("invalid_folder:" + checked.error());
        }
        std::optional<std::string> reason;
        if (!root.enabled && kept != current.end()) reason = kept->disabled_reason;
        out.push_back(RootCfg{root.local_path, root.rel_path, root.kind, root.mode, root.enabled, std::move(reason)});
    }
    return out;
}

Result<std::string> check_mirror_root(const FolderGate& gate, const std::string& text) {
    if (text == default_sync_folder()) return text;
    auto checked = gate.check_folder(text);
    if (!checked) return sync_fail("invalid_folder:" + checked.error());
    if (!gate.is_picked_folder(*checked)) return sync_fail(k_folder_not_picked);
    return text;
}

bool check_sync_roots(const FolderGate& gate, SyncConfig& config) {
    bool changed = false;
    for (RootCfg& root : config.roots) {
        if (!root.enabled) continue;
        auto checked = gate.check_folder(root.local_path);
        if (checked) continue;
        k_log.warn("sync: kök kapatıldı ({}): {}", checked.error(), root.local_path);
        root.enabled = false;
        root.disabled_reason = checked.error();
        changed = true;
    }
    if (config.mirror_root) {
        auto checked = gate.check_folder(*config.mirror_root);
        if (!checked) {
            if (config.mirror_root_error != checked.error()) {
                k_log.warn("sync: Velorn kökü geçersiz ({}), aynalar durdu", checked.error());
                config.mirror_root_error = checked.error();
                changed = true;
            }
        } else if (config.mirror_root_error) {
            config.mirror_root_error.reset();
            changed = true;
        }
    } else if (config.mirror_root_error) {
        config.mirror_root_error.reset();
        changed = true;
    }
    return changed;
}

}  // namespace velorn::core::sync::device
