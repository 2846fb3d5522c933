#pragma once
// Owns one temporary or partial Secure Area file: overwritten with zeros and deleted when dropped, on
// every path out of a command, a cancelled task included.

#include <filesystem>
#include <utility>

#include "core/src/secure/area/command_helpers.hpp"

namespace velorn::app::secure::area {

class SecureTempFile {
public:
    explicit SecureTempFile(std::filesystem::path path) : m_path(std::move(path)) {}
    SecureTempFile(SecureTempFile&& o) noexcept : m_path(std::exchange(o.m_path, {})) {}
    SecureTempFile& operator=(SecureTempFile&&) = delete;
    SecureTempFile(const SecureTempFile&) = delete;
    SecureTempFile& operator=(const SecureTempFile&) = delete;
    ~SecureTempFile() { wipe(); }

    const std::filesystem::path& path() const { return m_path; }
    // Wipes now instead of at the end.
    void wipe() noexcept {
        if (!m_path.empty()) core::secure::area::wipe_file(std::exchange(m_path, {}));
    }

private:
    std::filesystem::path m_path;
};

}  // namespace velorn::app::secure::area
