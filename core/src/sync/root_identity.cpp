#include "core/src/sync/root_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/placement.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {

std::filesystem::path root_folder_path(const RootCfg& root) {
    const std::filesystem::path path(root.local_path);
    return root.is_file() ? path.parent_path() : path;
}

std::optional<FileId> folder_id(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `folder` is a folder itself (no link), the one `id` names, and holds nothing.
bool empty_plain_folder(const std::filesystem::path& folder, const FileId& id) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    DIR* dir = ::fstat(fd, &st) == 0 && FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == id
                   ? ::fdopendir(fd)
                   : nullptr;
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        empty = false;
        break;
    }
    // A listing that failed tells nothing.
    if (errno != 0) empty = false;
    ::closedir(dir);
    return empty;
}

// The token the root marker in `folder` holds: 32 hexadecimal digits, else none.
std::string marker_token(const std::filesystem::path& folder) {
    auto text = fs::read_file(folder / k_root_marker, {.max_bytes = 32, .follow_links = false});
    if (!text || text->size() != 32) return {};
    const std::string& token = *text;
    const bool hex = std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex ? token : std::string();
}

// The token of the marker in `folder`; one that holds none (a marker of an earlier version) is given
// one first. None where there is no marker (the push makes it, with its token).
std::string give_marker_token(const std::filesystem::path& folder) {
    if (std::string token = marker_token(folder); !token.empty()) return token;
    const std::filesystem::path marker = folder / k_root_marker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string token;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        token = random_hex_id();
        if (::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()) || ::fsync(fd) != 0) token.clear();
    }
    ::close(fd);
    return token.empty() ? std::string() : marker_token(folder);
}

// The folder with `id` and the marker `token` (none: no marker read) is the one `stored` names: by the
// marker's token where both have one, else by its inode.
bool same_root(const RootIdentity& stored, const FileId& id, const std::string& token) {
    if (!stored.marker.empty() && !token.empty()) return stored.marker == token;
    return stored.inode == id.ino;
}

enum class RootKind { Folder, File, MirrorRoot };

// What the folder `folder` of a root is now, to be kept for the next start. The mirror root gets its
// marker (with its token) here, as the push gives a folder root its own.
RootIdentity identity_now(const std::filesystem::path& folder, const FileId& id, RootKind kind) {
    if (kind == RootKind::File) return RootIdentity{std::string(), id.ino};
    if (kind == RootKind::MirrorRoot) (void)create_root_marker(folder);
    return RootIdentity{give_marker_token(folder), id.ino};
}

RootKind kind_of(const RootCfg& root) { return root.is_file() ? RootKind::File : RootKind::Folder; }

// As check_root_identity, for a root of `kind`.
RootSeen check_folder_identity(SyncState& state, const RootCfg& root, RootKind kind) {
    const std::filesystem::path folder = root_folder_path(root);
    const std::optional<FileId> now = folder_id(folder);
    // A root that is away keeps what was noted: the folder coming back is the root again.
    if (!now) return RootSeen::Away;
    const std::string key = folder.string();
    const std::optional<bool> link = root.is_file() ? std::optional(is_link(root.local_path)) : std::nullopt;
    // The first look of this run, or a folder not noted: what was kept for the root (from an earlier
    // run) tells whether it is the root's folder.
    const auto stored = state.with([&](SyncRecord& r) -> std::optional<RootIdentity> {
        const auto ids = r.root_folders.find(key);
        const bool noted = ids != r.root_folders.end() && std::find(ids->second.begin(), ids->second.end(), *now) != ids->second.end();
        const auto kept = r.config.root_identities.find(key);
        if (noted || kept == r.config.root_identities.end()) return std::nullopt;
        return kept->second;
    });
    const bool kept_same = stored && same_root(*stored, *now, root.is_file() ? std::string() : marker_token(folder));
    // Kept anew when none was (a root of an earlier version), or without the marker's token.
    std::optional<RootIdentity> keep;
    bool link_put_since = false;
    const bool known = state.with([&](SyncRecord& r) {
        std::vector<FileId>& ids = r.root_folders[key];
        // Another folder at the path of a root kept from an earlier run: the root's folder (with a
        // device number no folder of this run has) is noted first, so that the scan's walk, which reads
        // only a noted folder, takes this one for another.
        if (ids.empty()) ids.push_back(stored && !kept_same ? FileId{0, stored->inode} : *now);
        if (kept_same && std::find(ids.begin(), ids.end(), *now) == ids.end()) ids.push_back(*now);
        if (link) {
            const auto [noted, fresh] = r.file_root_links.try_emplace(root.local_path, *link);
            link_put_since = !fresh && *link && !noted->second;
        }
        const auto kept = r.config.root_identities.find(key);
        if (!ids.empty() && ids.front() == *now &&
            (kept == r.config.root_identities.end() || (kept->second.marker.empty() && kept->second.inode == now->ino))) {
            keep = RootIdentity{};
        }
        return std::find(ids.begin(), ids.end(), *now) != ids.end();
    });
    if (keep && !root.is_file()) {
        // The root's own folder: what tells it from another at the next start is kept.
        const RootIdentity id = identity_now(folder, *now, kind);
        state.with([&](SyncRecord& r) {
            auto& slot = r.config.root_identities[key];
            if (slot == id) return;
            slot = id;
            (void)state.save_config_locked(r);
        });
    } else if (keep) {
        state.with([&](SyncRecord& r) {
            if (r.config.root_identities.contains(key)) return;
            r.config.root_identities[key] = identity_now(folder, *now, RootKind::File);
            (void)state.save_config_locked(r);
        });
    }
    if (link_put_since) return RootSeen::Replaced;
    if (known) return RootSeen::Same;
    // An empty folder made at the path itself (the root's folder removed and made anew, or the mount
    // point of a drive not mounted) holds nothing of another place to send, and what is written there
    // stays at the path the user chose: it is the root's from now on, as its earlier folders stay (the
    // drive that comes back). The deletions it seems to ask for wait as for any emptied root.
    if (!empty_plain_folder(folder, *now)) return RootSeen::Replaced;
    state.with([&](SyncRecord& r) {
        std::vector<FileId>& ids = r.root_folders[key];
        if (std::find(ids.begin(), ids.end(), *now) != ids.end()) return;
        // The folder the root was added as stays first; the oldest of the later ones gives way.
        if (ids.size() >= k_root_folders_max) ids.erase(ids.begin() + 1);
        ids.push_back(*now);
    });
    return RootSeen::Same;
}

}  // namespace

RootSeen check_root_identity(SyncState& state, const RootCfg& root) { return check_folder_identity(state, root, kind_of(root)); }

namespace {

// The device (any, when none is given) is one whose copy (a mirror or a share mirror) lies below the
// mirror root.
bool copied_below_mirror_root(const SyncConfig& config, std::optional<std::int64_t> device) {
    return std::any_of(config.mirrors.begin(), config.mirrors.end(),
                       [&](const MirrorCfg& m) { return m.enabled && (!device || m.source_device_id == *device); }) ||
           std::any_of(config.share_mirrors.begin(), config.share_mirrors.end(),
                       [&](const ShareMirrorCfg& s) { return s.enabled && (!device || s.device_id == *device); });
}

}  // namespace

std::optional<RootCfg> mirror_root_as_root(const SyncConfig& config) {
    const auto folder = mirror_root_folder(config);
    if (!folder) return std::nullopt;
    return RootCfg{folder->string(), "", "folder", "rw", true, std::nullopt};
}

namespace {

// The folder `folder` leads to now is the mirror root, in this run and at the next start; the mirror
// root `was` (none: the same) is forgotten unless a root uses its path.
void note_mirror_root_folder(SyncState& state, const std::optional<std::filesystem::path>& was,
                             const std::optional<std::filesystem::path>& now) {
    const std::optional<FileId> id = now ? folder_id(*now) : std::nullopt;
    const std::optional<RootIdentity> identity = id ? std::optional(identity_now(*now, *id, RootKind::MirrorRoot)) : std::nullopt;
    state.with([&](SyncRecord& r) {
        auto a_root = [&](const std::filesystem::path& path) {
            return std::any_of(r.config.roots.begin(), r.config.roots.end(),
                               [&](const RootCfg& root) { return root_folder_path(root) == path; });
        };
        if (was && was != now && !a_root(*was)) {
            r.root_folders.erase(was->string());
            r.config.root_identities.erase(was->string());
        }
        if (!now) return;
        const std::filesystem::path& folder = *now;
        if (id) {
            r.root_folders[folder.string()] = {*id};
            r.config.root_identities[folder.string()] = *identity;
        } else {
            r.root_folders.erase(folder.string());
            if (!a_root(folder)) r.config.root_identities.erase(folder.string());
        }
    });
}

}  // namespace

RootSeen check_mirror_root_identity(SyncState& state, const SyncConfig& config) {
    // Nothing is copied there yet: the folder the first copy goes to is noted then.
    const auto root = mirror_root_as_root(config);
    if (!root || !copied_below_mirror_root(config, std::nullopt)) return RootSeen::Same;
    if (!config.mirror_root && !exists_no_follow(root->local_path)) {
        std::error_code ec;
        std::filesystem::create_directories(root->local_path, ec);
        // The default folder made anew is the mirror root from now on, at the next start too.
        if (!ec) {
            note_mirror_root_folder(state, std::nullopt, std::filesystem::path(root->local_path));
            state.with([&](SyncRecord& r) { (void)state.save_config_locked(r); });
        }
    }
    return check_folder_identity(state, *root, RootKind::MirrorRoot);
}

void note_mirror_root(SyncState& state, const SyncConfig& before, const SyncConfig& after) {
    note_mirror_root_folder(state, mirror_root_folder(before), mirror_root_folder(after));
}

bool change_root_replaced(SyncState& state, const SyncConfig& config, const NodeChange& change) {
    if (!config.device_id) return false;
    if (*config.device_id != change.device_id) {
        return copied_below_mirror_root(config, change.device_id) &&
               check_mirror_root_identity(state, config) == RootSeen::Replaced;
    }
    if (const auto m = map_root_path(config.roots, change.path)) {
        return check_root_identity(state, config.roots[m->index]) == RootSeen::Replaced;
    }
    if (!change.is_dir() || !change.is_deleted) return false;
    return std::any_of(config.roots.begin(), config.roots.end(), [&](const RootCfg& root) {
        return root.enabled && (change.path.empty() || path_covers(change.path, root.rel_path)) &&
               check_root_identity(state, root) == RootSeen::Replaced;
    });
}

void note_added_roots(SyncState& state, const std::vector<RootCfg>& before, const std::vector<RootCfg>& after) {
    std::vector<std::pair<std::string, std::optional<FileId>>> added;
    std::vector<std::pair<std::string, RootIdentity>> identities;
    std::vector<std::pair<std::string, bool>> added_files;
    for (const RootCfg& root : after) {
        const bool known = std::any_of(before.begin(), before.end(),
                                       [&](const RootCfg& b) { return b.local_path == root.local_path; });
        if (known) continue;
        const std::filesystem::path folder = root_folder_path(root);
        added.emplace_back(folder.string(), folder_id(folder));
        if (const auto& id = added.back().second) identities.emplace_back(folder.string(), identity_now(folder, *id, kind_of(root)));
        if (root.is_file()) added_files.emplace_back(root.local_path, is_link(root.local_path));
    }
    state.with([&](SyncRecord& r) {
        for (auto& [key, id] : added) {
            if (id) {
                r.root_folders[key] = {*id};
            } else {
                r.root_folders.erase(key);
            }
            r.config.root_identities.erase(key);
        }
        for (auto& [key, id] : identities) r.config.root_identities[key] = std::move(id);
        for (auto& [path, link] : added_files) r.file_root_links[path] = link;
        std::erase_if(r.file_root_links, [&](const auto& entry) {
            return std::none_of(after.begin(), after.end(),
                                [&](const RootCfg& root) { return root.is_file() && root.local_path == entry.first; });
        });
        const auto mirror_root = mirror_root_folder(r.config);
        std::erase_if(r.root_folders, [&](const auto& entry) {
            if (mirror_root && mirror_root->string() == entry.first) return false;
            return std::none_of(after.begin(), after.end(),
                                [&](const RootCfg& root) { return root_folder_path(root).string() == entry.first; });
        });
        std::erase_if(r.config.root_identities, [&](const auto& entry) {
            if (mirror_root && mirror_root->string() == entry.first) return false;
            return std::none_of(after.begin(), after.end(),
                                [&](const RootCfg& root) { return root_folder_path(root).string() == entry.first; });
        });
    });
}

void refresh_root_errors(SyncState& state) {
    struct Seen {
        SyncConfig config;
        std::map<std::string, std::size_t> waiting;
        std::size_t mirror_waiting = 0;
    };
    const Seen seen = state.with([](const SyncRecord& r) {
        return Seen{r.config, r.status.pull_waiting_in_roots, r.status.pull_waiting_in_mirror_root};
    });
    const SyncConfig& config = seen.config;
    // A root's text says how many of the service's changes wait for it, as the pull's does for all.
    auto text_of = [](const RootCfg& root, std::size_t waiting) {
        const std::string why = root_replaced_error({root}).text();
        return waiting == 0 ? why : fmt::format("Sunucudan çekme: {} dosya uygulanamadı: {}", waiting, why);
    };
    std::vector<RootErrorRec> errors;
    for (const RootCfg& root : config.roots) {
        if (root.enabled && check_root_identity(state, root) == RootSeen::Replaced) {
            const auto waiting = seen.waiting.find(root.local_path);
            errors.push_back(RootErrorRec{root.local_path, text_of(root, waiting == seen.waiting.end() ? 0 : waiting->second), false});
        }
    }
    if (check_mirror_root_identity(state, config) == RootSeen::Replaced) {
        const RootCfg root = *mirror_root_as_root(config);
        errors.push_back(RootErrorRec{root.local_path, text_of(root, seen.mirror_waiting), true});
    }
    if (state.with([&](const SyncRecord& r) { return r.status.root_errors == errors; })) return;
    update_status(state, [&](SyncStatusRec& s) { s.root_errors = std::move(errors); });
}

Error root_replaced_error(const std::vector<RootCfg>& roots) {
    std::string names;
    for (const RootCfg& root : roots) {
        if (!names.empty()) names += ", ";
        names += root.local_path;
    }
    Error e;
    e.code = k_root_replaced_code;
    const bool files = std::all_of(roots.begin(), roots.end(), [](const RootCfg& r) { return r.is_file(); });
    e.user_text = files ? fmt::format(
                              "Eşitlenen dosyanın yolu başka bir yere gidiyor: {} (dosya ya da klasörü taşınmış, "
                              "yerine bir bağlantı ya da başka bir klasör konmuş). Bu dosya eşitlenmiyor; asıl "
                              "dosyayı yerine koyun ya da dosyayı kaldırıp yeniden ekleyin.",
                              names)
                        : fmt::format(
                              "Eşitlenen klasörün yerinde başka bir klasör var: {} (klasör taşınmış, yerine bir "
                              "bağlantı ya da başka bir klasör konmuş). Bu klasör eşitlenmiyor; asıl klasörü "
                              "yerine koyun ya da klasörü kaldırıp yeniden ekleyin.",
                              names);
    return e;
}

}  // namespace velorn::core::sync
