#pragma once
// An in-memory path guard for transfer tests: readable grants, writable roots, drops and save targets.

#include <mutex>

#include "app/src/transfer/common/path_access.hpp"

namespace velorn::test {

class GrantedPaths final : public app::transfer::common::PathAccess {
public:
    // Makes `root` a writable root and readable (canonicalised).
    void add_root(const std::filesystem::path& root);
    void drop_folder(const std::filesystem::path& folder);

    Result<std::filesystem::path> check(std::string_view path) override;
    void grant(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> granted_roots() override;
    std::optional<std::filesystem::path> find_dropped(std::string_view path) override;
    void forget_dropped(const std::filesystem::path& path) override;
    void add_save_target(const std::filesystem::path& canonical) override;
    bool take_save_target(const std::filesystem::path& canonical) override;
    void add_download_root(const std::filesystem::path& canonical) override;
    void set_download_dir(const std::filesystem::path& canonical) override;

    std::vector<std::filesystem::path> save_targets() const;
    std::optional<std::filesystem::path> stored_download_dir() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_readable;
    std::vector<std::filesystem::path> m_roots;
    std::vector<std::filesystem::path> m_dropped;
    std::vector<std::filesystem::path> m_save_targets;
    std::optional<std::filesystem::path> m_download_dir;
};

}  // namespace velorn::test
