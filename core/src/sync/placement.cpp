#include "core/src/sync/placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include <climits>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/ignore.hpp"
#include "core/src/sync/safe_names.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

// Joins a "/"-separated service path below `base`.
stdfs::path join_service_path(const stdfs::path& base, std::string_view rest) {
    stdfs::path out = base;
    if (!rest.empty()) out /= stdfs::path(std::string(rest));
    return out;
}

// A segment of `path` is a name the push never sends (".velorn-tmp" files, ".velornignore").
bool has_local_only_name(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (is_builtin_ignored(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start))) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

bool path_covers(std::string_view prefix, std::string_view p) {
    if (p == prefix) return true;
    const std::string_view base = trim_trailing_slashes(prefix);
    return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::optional<RootMatch> map_root_path(const std::vector<RootCfg>& roots, std::string_view p) {
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const RootCfg& root = roots[i];
        if (!root.enabled) continue;
        if (root.is_file()) {
            if (p == root.rel_path) return RootMatch{i, stdfs::path(root.local_path)};
            continue;
        }
        const std::string_view base = trim_trailing_slashes(root.rel_path);
        std::string_view rest;
        if (base.empty()) {
            rest = p;
        } else if (p == base) {
            rest = {};
        } else if (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/') {
            rest = trim_leading_slashes(p.substr(base.size()));
        } else {
            continue;
        }
        return RootMatch{i, join_service_path(root.local_path, rest)};
    }
    return std::nullopt;
}

std::optional<stdfs::path> local_path_for_rel(const std::vector<RootCfg>& roots, std::string_view rel) {
    auto m = map_root_path(roots, rel);
    if (!m) return std::nullopt;
    return std::move(m->local_path);
}

std::optional<std::string> rel_path_for_local(const RootCfg& root, const stdfs::path& local_path) {
    const stdfs::path root_path(root.local_path);
    if (root.is_file()) {
        if (local_path.lexically_normal() == root_path.lexically_normal()) return root.rel_path;
        return std::nullopt;
    }
    if (!path_at_or_below(local_path, root_path)) return std::nullopt;
    std::string rest;
    auto it = local_path.begin();
    for (auto r = root_path.begin(); r != root_path.end(); ++r) {
        if (!r->empty()) ++it;
    }
    for (; it != local_path.end(); ++it) {
        const std::string part = it->string();
        if (part.empty()) continue;
        if (!rest.empty()) rest += '/';
        rest += part;
    }
    return rel_path_below_root(root, rest);
}

bool rel_path_below_root(const RootCfg& root, std::string_view rest, std::string& out) {
    if (!is_utf8(rest)) return false;
    if (rest.empty()) {
        out.assign(root.rel_path);
        return true;
    }
    const std::string_view base = trim_trailing_slashes(root.rel_path);
    out.clear();
    if (!base.empty()) out.append(base).append(1, '/');
    out.append(rest);
    return true;
}

std::optional<std::string> rel_path_below_root(const RootCfg& root, std::string_view rest) {
    std::string out;
    if (!rel_path_below_root(root, rest, out)) return std::nullopt;
    return out;
}

std::optional<stdfs::path> mirror_root_folder(const SyncConfig& config) {
    if (config.mirror_root_error) return std::nullopt;
    if (config.mirror_root) return stdfs::path(*config.mirror_root);
    return stdfs::path(default_sync_folder());
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Equal but for the case of letters ("Laptop", "laptop"; "Ärzte", "ärzte"): one folder on a disk that
// does not tell them apart.
bool same_but_case(std::string_view a, std::string_view b) {
    return a == b || utf8_lower(a) == utf8_lower(b);
}

// "device-<number>" or "device-<number>~<number>", in any case: the forms of the fallback folders.
bool fallback_form(std::string_view name) {
    if (name.size() < 7 || !same_but_case(name.substr(0, 7), "device-")) return false;
    std::string_view rest = name.substr(7);
    if (rest.starts_with('-')) rest.remove_prefix(1);
    const std::size_t tilde = rest.find('~');
    if (tilde == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, tilde)) && all_digits(rest.substr(tilde + 1));
}

// "device-<id>", or while a share owner has that name in any case (the owner's folder holds its
// shares), the first of "device-<id>~2", "~3", … that none has.
std::string fallback_folder(std::int64_t device_id, const std::vector<ShareMirrorCfg>& shares) {
    const std::string base = "device-" + std::to_string(device_id);
    std::string name = base;
    for (int n = 2;; ++n) {
        const bool owned = std::any_of(shares.begin(), shares.end(),
                                       [&](const ShareMirrorCfg& s) { return same_but_case(s.owner_username, name); });
        if (!owned) return name;
        name = base + "~" + std::to_string(n);
    }
}

}  // namespace

std::string device_folder_name(const DeviceNames& names, std::int64_t device_id,
                               const std::vector<ShareMirrorCfg>& shares) {
    std::string fallback = fallback_folder(device_id, shares);
    const auto it = names.find(device_id);
    if (it == names.end() || !is_safe_folder_name(it->second)) return fallback;
    const std::string& slug = it->second;
    // The fallback forms are the devices' own: only a device's own one is its folder.
    if (fallback_form(slug) && slug != fallback) return fallback;
    // Two devices of one name, or of names that differ only in case (one folder on a case-insensitive
    // disk), would share one folder, and each one's files would go up into the other's tree: the device
    // of the lower id keeps the name.
    for (auto other = names.begin(); other != it; ++other) {
        if (same_but_case(other->second, slug)) return fallback;
    }
    // A share owner's folder holds that owner's share mirrors; a copy there would push them into the
    // device's tree. The device gives way: a share mirror's folder has no other form.
    for (const ShareMirrorCfg& share : shares) {
        if (same_but_case(share.owner_username, slug)) return fallback;
    }
    return slug;
}

bool held_for_copy_move(const SyncConfig& config, const stdfs::path& folder) {
    return std::any_of(config.unmoved_copies.begin(), config.unmoved_copies.end(), [&](const UnmovedCopy& u) {
        return path_at_or_below(folder, u.from) || path_at_or_below(folder, u.to);
    });
}

std::optional<LocalPlacement> resolve_in_root(const SyncConfig& config, const DeviceNames& names,
                                              const NodeChange& change) {
    const std::string& path = change.path;
    if (!is_safe_rel_path(path)) {
        k_log.warn("sync: güvensiz yol atlandı: {}", debug_quoted(path));
        return std::nullopt;
    }
    if (config.device_id && *config.device_id == change.device_id) {
        auto m = map_root_path(config.roots, path);
        if (!m) return std::nullopt;
        const RootCfg& root = config.roots[m->index];
        stdfs::path root_dir = root.local_path;
        if (root.is_file()) {
            root_dir = root_dir.parent_path();
            if (root_dir.empty()) return std::nullopt;
        }
        stdfs::path anchor = root_dir;
        return LocalPlacement{std::move(root_dir), std::move(m->local_path), std::move(anchor)};
    }

    auto mirror_root = mirror_root_folder(config);
    if (!mirror_root) return std::nullopt;
    for (const ShareMirrorCfg& share : config.share_mirrors) {
        if (!share.enabled || share.device_id != change.device_id || share.path.empty()) continue;
        if (!path_covers(share.path, path)) continue;
        if (!is_safe_folder_name(share.owner_username) || !is_safe_folder_name(share.device_slug)) return std::nullopt;
        stdfs::path root_dir = *mirror_root / share.owner_username / share.device_slug;
        stdfs::path local = join_service_path(root_dir, path);
        return LocalPlacement{std::move(root_dir), std::move(local), *mirror_root};
    }
    for (const MirrorCfg& mirror : config.mirrors) {
        if (!mirror.enabled || mirror.source_device_id != change.device_id) continue;
        if (!mirror.source_path.empty() && !path_covers(mirror.source_path, path)) continue;
        stdfs::path root_dir = *mirror_root / device_folder_name(names, change.device_id, config.share_mirrors);
        stdfs::path local = join_service_path(root_dir, path);
        return LocalPlacement{std::move(root_dir), std::move(local), *mirror_root};
    }
    return std::nullopt;
}

void make_copy_folder(const LocalPlacement& placement) {
    std::error_code ec;
    if (!is_folder_no_follow(placement.anchor)) stdfs::create_directories(placement.anchor, ec);
    (void)open_folder_below_root(placement.anchor, placement.root_dir, true);
}

std::expected<stdfs::path, Unplaced> place_change(const SyncConfig& config, const DeviceNames& names,
                                                  const NodeChange& change) {
    if (!is_safe_rel_path(change.path)) {
        k_log.warn("sync: güvensiz yol atlandı: {}", debug_quoted(change.path));
        return std::unexpected(Unplaced::Unsafe);
    }
    auto placement = resolve_in_root(config, names, change);
    if (!placement) return std::unexpected(Unplaced::NotSynced);
    if (has_local_only_name(change.path) ||
        (placement->local_path.filename() == k_root_marker && placement->local_path.parent_path() == placement->root_dir)) {
        k_log.warn("sync: yalnız bu bilgisayarın kullandığı ad atlandı: {}", debug_quoted(change.path));
        return std::unexpected(Unplaced::NotSynced);
    }
    const bool own = config.device_id && *config.device_id == change.device_id;
    if (!own && held_for_copy_move(config, placement->root_dir)) return std::unexpected(Unplaced::Blocked);
    if (!own) make_copy_folder(*placement);
    auto inside = check_inside_root(placement->root_dir, placement->local_path);
    if (!inside) return std::unexpected(Unplaced::Blocked);
    return std::move(*inside);
}

std::optional<stdfs::path> target_path_for_change(const SyncConfig& config, const DeviceNames& names,
                                                  const NodeChange& change) {
    auto placed = place_change(config, names, change);
    if (!placed) return std::nullopt;
    return std::move(*placed);
}

std::optional<stdfs::path> check_inside_root(const stdfs::path& root_dir, const stdfs::path& target) {
    std::unique_ptr<char, decltype(&std::free)> root(::realpath(root_dir.c_str(), nullptr), &std::free);
    if (!root) return std::nullopt;
    const stdfs::path canonical_root(root.get());
    std::error_code ec;
    if (stdfs::symlink_status(target, ec).type() == stdfs::file_type::symlink) {
        k_log.warn("sync: hedef bir bağlantı, atlandı: {}", target.string());
        return std::nullopt;
    }
    auto canonical = weak_canonicalize(target);
    if (!canonical) return std::nullopt;
    if (path_at_or_below(*canonical, canonical_root) &&
        canonical->lexically_normal() != canonical_root.lexically_normal()) {
        return canonical;
    }
    k_log.warn("sync: kök dışı hedef atlandı: {}", target.string());
    return std::nullopt;
}

stdfs::path pull_temp_path(const stdfs::path& target) {
    const std::string name = target.filename().string();
    if (name.size() + k_temp_suffix.size() <= NAME_MAX) {
        stdfs::path out = target;
        out += std::string(k_temp_suffix);
        return out;
    }
    const std::string mark = "~" + sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())).substr(0, 16);
    const std::size_t room = NAME_MAX - k_temp_suffix.size() - mark.size();
    return target.parent_path() / (std::string(cut_to_bytes(name, room)) + mark + std::string(k_temp_suffix));
}

}  // namespace velorn::core::sync
