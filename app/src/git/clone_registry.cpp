#include "app/src/git/clone_registry.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/src/git/git_state.hpp"
#include "app/src/git/remote_url.hpp"
#include "app/src/git/repo_open.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::git {
namespace {

inline constexpr log::Target k_registry_log{"app::git::registry"};

// One element: all four keys once, integers without fraction or exponent; unknown keys skipped.
std::optional<CloneEntry> entry_from(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto repo = j.find("repoId");
    const auto path = j.find("path");
    const auto url = j.find("url");
    const auto added = j.find("addedAt");
    if (repo == j.end() || path == j.end() || url == j.end() || added == j.end()) return std::nullopt;
    const auto repo_id = json_int64(*repo);
    if (!repo_id || !path->is_string() || !url->is_string() || !added->is_number_unsigned()) return std::nullopt;
    return CloneEntry{*repo_id, path->get<std::string>(), url->get<std::string>(),
                      added->get<std::uint64_t>()};
}

nlohmann::ordered_json entry_to(const CloneEntry& e) {
    nlohmann::ordered_json j;
    j["repoId"] = e.repo_id;
    j["path"] = e.path;
    j["url"] = e.url;
    j["addedAt"] = e.added_at;
    return j;
}

GitError corrupt_error(const std::filesystem::path& moved) {
    return GitError{"git", "klon kaydı okunamadı; dosya " + moved.filename().string() + " olarak saklandı", {}, {}, {}};
}

}  // namespace

std::filesystem::path clones_json_path(const std::filesystem::path& data_dir) {
    return data_dir / "git" / "clones.json";
}

GitResult<std::vector<CloneEntry>> clones_load(const std::filesystem::path& data_dir) {
    const auto file = clones_json_path(data_dir);
    auto text = core::fs::read_state_file(file);
    if (!text) {
        if (text.error().code == "not_found") return std::vector<CloneEntry>{};
        return git_fail("git", text.error().text());
    }
    std::vector<CloneEntry> out;
    bool ok = false;
    if (auto parsed = parse_json(*text, DuplicateKeys::Refuse); parsed && parsed->is_array()) {
        ok = true;
        for (const auto& element : *parsed) {
            auto entry = entry_from(element);
            if (!entry) {
                ok = false;
                break;
            }
            out.push_back(std::move(*entry));
        }
    }
    if (ok) return out;
    auto moved = core::fs::move_aside_corrupt(file);
    if (!moved) return git_fail("git", moved.error().text());
    k_registry_log.warn("git: okunamayan klon kaydı kenara alındı: {}", moved->string());
    return std::unexpected(corrupt_error(*moved));
}

GitResult<> clones_save(const std::filesystem::path& data_dir, const std::vector<CloneEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(entry_to(e));
    const std::string text = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (auto w = core::fs::write_state_file(clones_json_path(data_dir), text); !w)
        return git_fail("git", w.error().text());
    return {};
}

GitResult<> clones_add(GitState& state, const std::filesystem::path& data_dir, const CloneEntry& entry) {
    std::lock_guard lock(state.registry_lock());
    auto list = clones_load(data_dir);
    if (!list) return std::unexpected(list.error());
    std::erase_if(*list, [&](const CloneEntry& e) { return e.repo_id == entry.repo_id && e.path == entry.path; });
    list->push_back(entry);
    return clones_save(data_dir, *list);
}

GitResult<CheckedClone> clone_registry_check(GitState& state, const std::filesystem::path& data_dir,
                                           std::int64_t repo_id, const std::string& path) {
    std::lock_guard lock(state.registry_lock());
    auto list = clones_load(data_dir);
    if (!list) return std::unexpected(list.error());
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const CloneEntry& e) { return e.repo_id == repo_id && e.path == path; });
    if (it == list->end()) return git_fail("not_registered", "bu yerel kopya kayıtlı değil");
    std::error_code ec;
    if (!std::filesystem::is_directory(it->path, ec)) return git_fail("missing", "klasör bulunamadı");
    auto repo = open_folder_repo(it->path);
    const auto origin = repo ? repo_origin_url(repo->get()) : std::nullopt;
    if (!origin || !remote_urls_match(*origin, it->url))
        return git_fail("origin_mismatch", "klasördeki deponun adresi bu repoya ait değil");
    return CheckedClone{*it, std::shared_ptr<git_repository>(repo->release(), git_repository_free)};
}

std::string clone_entry_json(const CloneEntry& entry) {
    return entry_to(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string clone_entries_json(const std::vector<CloneEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(entry_to(e));
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint64_t unix_now_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace velorn::app::git
