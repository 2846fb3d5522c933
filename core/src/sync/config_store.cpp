#include "core/src/sync/config_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include <optional>
#include <sstream>

#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/canonical_path.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

// user-dirs.dirs holds some hundred bytes
constexpr std::uint64_t k_user_dirs_max_bytes = 65536;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// "$HOME/Belgeler" -> home/Belgeler; only absolute results count.
std::optional<stdfs::path> expand_user_dir(std::string value, const stdfs::path& home) {
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    stdfs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<stdfs::path> documents_folder(const stdfs::path& home) {
    if (auto v = env("XDG_DOCUMENTS_DIR"); v && !v->empty()) {
        if (auto p = expand_user_dir(*v, home)) return p;
    }
    stdfs::path config_home = home / ".config";
    if (auto v = env("XDG_CONFIG_HOME"); v && stdfs::path(*v).is_absolute()) config_home = *v;
    // the file is some hundred bytes: one far larger is none
    auto text = fs::read_file(config_home / "user-dirs.dirs", {.max_bytes = k_user_dirs_max_bytes});
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return expand_user_dir(value, home);
    }
    return std::nullopt;
}

// Moves one entry; across file systems by copy and remove. Failures are ignored.
void move_entry(const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    stdfs::rename(from, to, ec);
    if (!ec) return;
    const auto type = stdfs::symlink_status(from, ec).type();
    if (type == stdfs::file_type::directory) {
        if (copy_dir_recursive(from, to)) stdfs::remove_all(from, ec);
    } else if (type == stdfs::file_type::regular) {
        if (stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec)) stdfs::remove(from, ec);
    }
}

// A mirror root stored as "~" or "~/...": expand it, move what the literal folder holds, save.
void repair_tilde_root(const stdfs::path& folder, SyncConfig& c, KeySealer* sealer) {
    const std::string text = *c.mirror_root;
    const stdfs::path home = sync_home_folder();
    const stdfs::path expanded = (text == "~" || text == "~/") ? home : home / text.substr(2);
    const stdfs::path literal(text);
    if (is_folder_no_follow(literal)) {
        std::error_code ec;
        stdfs::create_directories(expanded, ec);
        for (stdfs::directory_iterator it(literal, ec), end; !ec && it != end; it.increment(ec)) {
            const stdfs::path target = expanded / it->path().filename();
            if (exists_no_follow(target)) continue;
            move_entry(it->path(), target);
        }
        stdfs::remove(literal, ec);  // only when empty
    }
    const std::string expanded_text = expanded.string();
    if (expanded_text == default_sync_folder()) {
        c.mirror_root.reset();
    } else {
        c.mirror_root = expanded_text;
    }
    c.last_seq = 0;
    if (auto saved = save_sync_config(folder, c, sealer); !saved) {
        k_log.warn("sync: config.json yazılamadı: {}", saved.error().text());
    }
}

// Earlier versions kept mirrors in home/VelornSync; move that folder to the default once.
void repair_legacy_mirror_folder() {
    const stdfs::path legacy = sync_home_folder() / k_default_mirror_folder;
    const stdfs::path target = default_sync_folder();
    if (legacy.lexically_normal() == target.lexically_normal()) return;
    if (!is_folder_no_follow(legacy) || exists_no_follow(target)) return;
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    bool moved = false;
    stdfs::rename(legacy, target, ec);
    if (!ec) {
        moved = true;
    } else if (copy_dir_recursive(legacy, target)) {
        moved = true;
        stdfs::remove_all(legacy, ec);
    }
    if (moved) std::fputs(fmt::format("[sync] ayna kökü taşındı: {} -> {}\n", legacy.string(), target.string()).c_str(), stderr);
}

}  // namespace

stdfs::path sync_home_folder() {
    if (auto home = env("HOME")) return *home;
    return ".";
}

std::string default_sync_folder() {
    const stdfs::path home = sync_home_folder();
    if (auto docs = documents_folder(home)) return (*docs / k_default_mirror_folder).string();
    return (home / "Documents" / k_default_mirror_folder).string();
}

SyncConfig load_sync_config(const stdfs::path& folder, KeySealer* sealer) {
    const stdfs::path path = folder / k_config_file;
    SyncConfig c;
    auto text = fs::read_state_file(path);
    if (text) {
        auto read = read_sync_config_json(*text, sealer);
        if (read) {
            c = std::move(*read);
        } else {
            auto moved = fs::move_aside_corrupt(path);
            if (moved) {
                k_log.warn("sync: config.json okunamadı ({}); {} olarak saklandı", read.error().text(),
                           moved->string());
            } else {
                k_log.warn("sync: config.json okunamadı ({}) ve kenara alınamadı: {}", read.error().text(),
                           moved.error().text());
            }
        }
    } else if (text.error().code == "too_large") {
        // far larger than any record, made so from outside: kept aside unread, as a damaged one is
        auto moved = fs::move_aside_corrupt(path);
        k_log.warn("sync: config.json {} bayttan büyük; {}", fs::k_state_file_max_bytes,
                   moved ? moved->string() + " olarak saklandı" : "kenara alınamadı: " + moved.error().text());
    } else if (text.error().code != "not_found") {
        k_log.warn("sync: config.json okunamadı: {}", text.error().text());
    }

    if (c.mirror_root) {
        const std::string& root = *c.mirror_root;
        if (root == "~" || root.starts_with("~/")) {
            repair_tilde_root(folder, c, sealer);
            if (c.mirror_root) return c;
        } else {
            return c;
        }
    }
    repair_legacy_mirror_folder();
    return c;
}

Result<> save_sync_config(const stdfs::path& folder, const SyncConfig& config, KeySealer* sealer) {
    const std::string text = VL_TRY(write_sync_config_indented(config, sealer));
    return fs::write_state_file(folder / k_config_file, text, fs::FileMode::Private);
}

Result<> copy_dir_recursive(const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    stdfs::create_directories(to, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    stdfs::directory_iterator it(from, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(Error::from_errno(ec.value()));
        const stdfs::path target = to / it->path().filename();
        const auto type = it->symlink_status(ec).type();
        if (ec) return fail(Error::from_errno(ec.value()));
        if (type == stdfs::file_type::symlink) continue;
        if (type == stdfs::file_type::directory) {
            VL_TRY(copy_dir_recursive(it->path(), target));
            continue;
        }
        stdfs::copy_file(it->path(), target, stdfs::copy_options::overwrite_existing, ec);
        if (ec) return fail(Error::from_errno(ec.value()));
    }
    if (ec) return fail(Error::from_errno(ec.value()));
    return {};
}

}  // namespace velorn::core::sync
