#include "app/src/pathguard/download_restore.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/pathguard/canonical.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/share_path.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::pathguard {

using lib::App;
namespace {

std::optional<std::string> saved_dir(const std::string& text) {
    auto json = parse_json_or_discarded(text);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto dir = json.find("dir");
    if (dir == json.end() || !dir->is_string()) return std::nullopt;
    return dir->get<std::string>();
}

}  // namespace

std::optional<std::filesystem::path> accept_migrated_download_dir(
    const std::string& value, const std::optional<std::filesystem::path>& home) {
    auto canonical = pathguard::weak_canonicalize(value);
    std::error_code ec;
    if (!canonical || !std::filesystem::is_directory(*canonical, ec)) return std::nullopt;
    for (const auto& part : *canonical) {
        const std::string s = part.string();
        if (s.size() > 1 && s.front() == '.') return std::nullopt;
    }
    if (home) {
        auto home_canonical = pathguard::weak_canonicalize(home->string());
        if ((home_canonical && pathguard::path_equal(*canonical, *home_canonical)) ||
            pathguard::path_equal(*canonical, *home)) {
            return std::nullopt;
        }
    }
    // The system's own places (the root, /usr, /etc, ...) never receive downloads.
    if (core::fs::share_path_allowed(*canonical, home, {})) return std::nullopt;
    return canonical;
}

void restore_download_folder(App& app, pathguard::PathGuard& guard) {
    shell::FsScope* scope = app.fs_scope();
    if (scope) scope->listen([&guard](const shell::FsScope::Event& e) { guard.scope_canonical_twin(e); });
    const auto& file = guard.guard_file();
    if (!file) return;
    std::optional<std::string> folder;
    if (auto text = core::fs::read_state_file(*file)) {
        folder = saved_dir(*text);
    } else {
        std::optional<std::string> candidate;
        if (auto settings = core::fs::read_state_file(app.dirs().data / "settings.json")) {
            auto json = parse_json_or_discarded(*settings);
            if (json.is_object() && json.contains("downloadDir") && json["downloadDir"].is_string()) {
                candidate = json["downloadDir"].get<std::string>();
            }
        }
        std::optional<std::filesystem::path> accepted;
        if (candidate) accepted = accept_migrated_download_dir(*candidate, app.folders().home());
        folder = accepted ? std::optional<std::string>(accepted->string()) : std::nullopt;
        guard.set_download_dir(folder);
    }
    if (!folder || !scope) return;
    auto canonical = pathguard::weak_canonicalize(*folder);
    std::error_code ec;
    if (!canonical || !std::filesystem::is_directory(*canonical, ec)) return;
    (void)scope->allow_directory(canonical->string(), true);
}

}  // namespace velorn::app::pathguard
