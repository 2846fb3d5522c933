#pragma once
// XDG_RUNTIME_DIR, where programs keep their port files, pointed at a folder of the test's for the
// owner's life and given back at its end. A fixture declares it before its application: the process's
// environment changes only while no thread of the application runs, as the threads read it without a
// lock (a variable added while one of them reads moves the list it is reading).

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velorn::test {

class RuntimeDirVariable {
  public:
    // Makes `folder` the owner's alone and the runtime folder, keeping the value it replaces.
    explicit RuntimeDirVariable(const std::filesystem::path& folder) {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_old = old ? old : "";
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    // The value kept, or none where it was unset or empty.
    ~RuntimeDirVariable() {
        if (m_old.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        }
    }
    RuntimeDirVariable(const RuntimeDirVariable&) = delete;
    RuntimeDirVariable& operator=(const RuntimeDirVariable&) = delete;

  private:
    std::string m_old;
};

}  // namespace velorn::test
