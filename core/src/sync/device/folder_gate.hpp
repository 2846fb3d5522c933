#pragma once
// Which local folders may become sync roots or the mirror root. A folder reaches the configuration only
// through the gate: it must pass the folder check and, when it is new, must have been picked by the user
// with the folder picker during this run of the program.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/config.hpp"

namespace velorn::core::sync::device {

// The folders the user picked in this run, oldest first, at most 32, never saved.
class PickedFolders {
  public:
    static constexpr std::size_t k_capacity = 32;
    // Adds `canonical` unless an equal path is listed; then drops the oldest beyond the capacity.
    void add(const std::filesystem::path& canonical);
    bool contains(const std::filesystem::path& path) const;
    std::vector<std::filesystem::path> list() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_folders;
};

// Paths compared component by component: "/" separates, empty and "." components do not count.
bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b);

class FolderGate {
  public:
    virtual ~FolderGate() = default;
    // The folder's canonical path, or the refusal text ("invalid"). May touch the disk.
    virtual std::expected<std::filesystem::path, std::string> check_folder(std::string_view path) const = 0;
    virtual bool is_picked_folder(const std::filesystem::path& path) const = 0;
};

// The application's gate: canonical form (links followed, a missing rest appended), then the places that
// may be shared or synced (not the system's folders, the home folder itself, hidden or application
// folders); every refusal reads "invalid".
class PolicyFolderGate final : public FolderGate {
  public:
    PolicyFolderGate(const PickedFolders& picked, std::optional<std::filesystem::path> home,
                     std::vector<std::filesystem::path> protected_dirs)
        : m_picked(picked), m_home(std::move(home)), m_protected(std::move(protected_dirs)) {}

    std::expected<std::filesystem::path, std::string> check_folder(std::string_view path) const override;
    bool is_picked_folder(const std::filesystem::path& path) const override {
        return m_picked.contains(path);
    }

  private:
    const PickedFolders& m_picked;
    std::optional<std::filesystem::path> m_home;
    std::vector<std::filesystem::path> m_protected;
};

// The roots to store for `requested`: a root whose localPath equals a current one byte for byte is kept,
// any other is new and must be picked ("folder_not_picked"); an enabled root must pass the check
// ("invalid_folder:" and the refusal). A kept disabled root keeps its current reason; every other has none.
Result<std::vector<RootCfg>> check_roots_update(const FolderGate& gate, const std::vector<RootCfg>& current,
                                                const std::vector<RootCfg>& requested);

// The mirror root to store (the text as given): the default mirror folder passes as such; any other must
// pass the check and be picked.
Result<std::string> check_mirror_root(const FolderGate& gate, const std::string& text);

// Switches off enabled roots whose folder fails the check (reason kept in disabledReason) and sets or
// clears mirrorRootError. True when the configuration changed. Call with the record's lock released or
// on a copy: the check touches the disk.
bool check_sync_roots(const FolderGate& gate, SyncConfig& config);

}  // namespace velorn::core::sync::device
