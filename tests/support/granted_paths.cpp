#include "tests/support/granted_paths.hpp"

#include <algorithm>

#include "core/src/transfer/weak_canonical.hpp"

namespace velorn::test {

namespace fs = std::filesystem;
using core::transfer::path_inside;
using core::transfer::weak_canonicalize;

void GrantedPaths::add_root(const fs::path& root) {
    const fs::path c = weak_canonicalize(root).value_or(root);
    std::lock_guard lock(m_mutex);
    m_roots.push_back(c);
    m_readable.push_back(c);
}

void GrantedPaths::drop_folder(const fs::path& folder) {
    std::lock_guard lock(m_mutex);
    m_dropped.push_back(weak_canonicalize(folder).value_or(folder));
}

Result<fs::path> GrantedPaths::check(std::string_view path) {
    const auto c = weak_canonicalize(fs::path(path));
    if (!c) return fail(Error::message(std::string(app::transfer::common::k_no_access)));
    std::lock_guard lock(m_mutex);
    for (const auto& r : m_readable) {
        if (path_inside(*c, r)) return *c;
    }
    return fail(Error::message(std::string(app::transfer::common::k_no_access)));
}

void GrantedPaths::grant(const fs::path& path) {
    const auto c = weak_canonicalize(path);
    if (!c) return;
    std::lock_guard lock(m_mutex);
    m_readable.push_back(*c);
}

std::vector<fs::path> GrantedPaths::granted_roots() {
    std::lock_guard lock(m_mutex);
    auto out = m_roots;
    if (m_download_dir) out.push_back(*m_download_dir);
    return out;
}

std::optional<fs::path> GrantedPaths::find_dropped(std::string_view path) {
    const auto c = weak_canonicalize(fs::path(path));
    std::lock_guard lock(m_mutex);
    if (!c) return std::nullopt;
    for (const auto& d : m_dropped) {
        if (d == *c) return d;
    }
    return std::nullopt;
}

void GrantedPaths::forget_dropped(const fs::path& path) {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_dropped.begin(), m_dropped.end(), path);
    if (it != m_dropped.end()) m_dropped.erase(it);
}

void GrantedPaths::add_save_target(const fs::path& canonical) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_save_targets.begin(), m_save_targets.end(), canonical) == m_save_targets.end()) {
        m_save_targets.push_back(canonical);
    }
    if (m_save_targets.size() > 32) m_save_targets.erase(m_save_targets.begin());
}

bool GrantedPaths::take_save_target(const fs::path& canonical) {
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_save_targets.begin(), m_save_targets.end(), canonical);
    if (it == m_save_targets.end()) return false;
    m_save_targets.erase(it);
    return true;
}

void GrantedPaths::add_download_root(const fs::path& canonical) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_roots.begin(), m_roots.end(), canonical) == m_roots.end()) m_roots.push_back(canonical);
}

void GrantedPaths::set_download_dir(const fs::path& canonical) {
    std::lock_guard lock(m_mutex);
    m_download_dir = canonical;
}

std::vector<fs::path> GrantedPaths::save_targets() const {
    std::lock_guard lock(m_mutex);
    return m_save_targets;
}

std::optional<fs::path> GrantedPaths::stored_download_dir() const {
    std::lock_guard lock(m_mutex);
    return m_download_dir;
}

}  // namespace velorn::test
