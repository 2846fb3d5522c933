#pragma once
// The path guard: which file-system paths the front end may use. What the user picked in a dialog,
// dropped onto the main window or confirmed, plus the download folders. Grants live in memory and end
// with the process; the chosen download folder is kept in "guard/download-dir.json" of the data
// folder. Every check canonicalises first and gives the canonical path the caller then uses.
//
// Four lists, each behind its own lock (no operation holds two): grants (1800 s, renewed by each use),
// folders dropped in the last 300 s waiting for the user's confirmation, download folders picked for
// this run, and at most 32 one-use save-dialog targets.

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/pathguard/held_path.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "shell/include/fs_scope.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::pathguard {

inline constexpr std::string_view k_refusal =
    "Bu konuma erişim izni yok. Dosyayı ya da klasörü seçim penceresiyle seçin.";
inline constexpr std::chrono::seconds k_grant_life{1800};
inline constexpr std::chrono::seconds k_dropped_life{300};
inline constexpr std::size_t k_max_save_targets = 32;

using Path = std::filesystem::path;

class PathGuard {
  public:
    struct Options {
        const Clock* clock = nullptr;
        shell::FsScope* scope = nullptr;  // none: no file-system scope
        std::optional<Path> downloads;    // the user's Downloads folder, when known
        // The user's home folder: a Downloads folder that is the home or lies above it names none (a
        // user-dirs.dirs entry set to the home disables that folder).
        std::optional<Path> home;
        std::optional<Path> guard_file;   // "<data>/guard/download-dir.json", when known
    };

    explicit PathGuard(Options options);

    // Checks. Each gives the canonical path, or the refusal.
    Result<Path> check(std::string_view path);
    Result<Path> check_new(std::string_view path);            // a new file: "exists" when it is there
    Result<Path> check_download_dest(std::string_view path);  // under a granted root
    std::optional<Path> dropped_folder(std::string_view path);

    // A check and the open of what it approved in one step (held_path.hpp): the check's failure as it
    // is; the refusal when the path stops naming the checked object before it is held; else the
    // system's failure of the open. `hold` holds the existing file or folder (never a pipe, socket or
    // device); `hold_new` and `hold_download_dest` hold the folder the new file goes into.
    Result<HeldPath> hold(std::string_view path);
    Result<HeldPath> hold_new(std::string_view path);
    Result<HeldPath> hold_download_dest(std::string_view path);
    // Ends the wait of a dropped folder once the user answered for it.
    void forget_dropped(const Path& canonical_folder);

    // Grants. Paths that do not canonicalise, links and unreadable entries are skipped silently.
    void grant(std::string_view path);
    void grant_dropped(const std::vector<std::string>& paths);
    void add_root(const Path& canonical_folder);
    void add_save_target(const Path& canonical_file);
    bool take_save_target(const Path& canonical_file);
    // Without paths: every grant. With: the grants inside any of them and those that contain one.
    void release_grants(const std::optional<std::vector<std::string>>& paths);

    // The download folder.
    std::vector<Path> default_download_dir() const;
    std::optional<Path> load_download_dir() const;
    void set_download_dir(const std::optional<std::string>& folder) const;
    std::vector<Path> granted_roots() const;
    std::optional<Path> downloads_dir_guarded() const;
    const std::optional<Path>& guard_file() const { return m_options.guard_file; }
    shell::FsScope* scope() const { return m_options.scope; }

    // The folder through the file-system scope's eyes: whether the scope allows `path` extended by
    // `depth` made-up components.
    bool scope_probe_allowed(const Path& path, int depth) const;
    // Keeps the canonical twin of every path the scope allows in the scope too.
    void scope_canonical_twin(const shell::FsScope::Event& event) const;

    // For tests and callers that need to know what is granted.
    std::vector<Path> grants() const;

  private:
    using Instant = std::chrono::steady_clock::time_point;
    struct Grant {
        Path path;
        Instant at;
    };
    void prune_grants(Instant now);

    Options m_options;
    mutable std::mutex m_grants_mutex;
    std::vector<Grant> m_grants;
    mutable std::mutex m_dropped_mutex;
    std::vector<Grant> m_dropped;
    mutable std::mutex m_roots_mutex;
    std::vector<Path> m_roots;
    mutable std::mutex m_save_mutex;
    std::deque<Path> m_save_targets;
};

// The probe component: no real file or folder has this name.
inline constexpr std::string_view k_probe_component = "\x01vl-probe";

// The guard of the running application (the registered state).
Result<Path> pathguard_check(lib::App& app, std::string_view path);
Result<HeldPath> pathguard_hold(lib::App& app, std::string_view path);
void pathguard_grant_dropped(lib::App& app, const std::vector<std::string>& paths);

}  // namespace velorn::app::pathguard
