#pragma once
// The application's path guard as uploads, downloads and archives use it.

#include <memory>

#include "app/src/pathguard/path_guard.hpp"
#include "app/src/transfer/common/path_access.hpp"

namespace velorn::app::transfer::common {

class GuardAccess final : public PathAccess {
  public:
    explicit GuardAccess(std::shared_ptr<pathguard::PathGuard> guard) : m_guard(std::move(guard)) {}

    Result<std::filesystem::path> check(std::string_view path) override { return m_guard->check(path); }
    void grant(const std::filesystem::path& path) override { m_guard->grant(path.native()); }
    std::vector<std::filesystem::path> granted_roots() override { return m_guard->granted_roots(); }
    std::optional<std::filesystem::path> find_dropped(std::string_view path) override {
        return m_guard->dropped_folder(path);
    }
    void forget_dropped(const std::filesystem::path& canonical) override { m_guard->forget_dropped(canonical); }
    void add_save_target(const std::filesystem::path& canonical) override { m_guard->add_save_target(canonical); }
    bool take_save_target(const std::filesystem::path& canonical) override {
        return m_guard->take_save_target(canonical);
    }
    void add_download_root(const std::filesystem::path& canonical) override { m_guard->add_root(canonical); }
    void set_download_dir(const std::filesystem::path& canonical) override {
        m_guard->set_download_dir(canonical.string());
    }

  private:
    std::shared_ptr<pathguard::PathGuard> m_guard;
};

}  // namespace velorn::app::transfer::common
