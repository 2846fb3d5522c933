#pragma once
// XDG_RUNTIME_DIR, where programs keep their port files, pointed at a folder of the test's and given
// back: a fixture points it in its constructor and restores it in its destructor.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velorn::test {

class RuntimeDirVariable {
  public:
    // Makes `folder` the owner's alone and the runtime folder, keeping the value it replaces.
    void point_at(const std::filesystem::path& folder) {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_old = old ? old : "";
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    // The value kept, or none where it was unset or empty.
    void restore() const {
        if (m_old.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        }
    }

  private:
    std::string m_old;
};

}  // namespace velorn::test
