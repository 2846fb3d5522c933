#pragma once
// A temporary home folder for one test: HOME and the XDG variables point into it while it lives,
// and the previous values come back afterwards.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velorn::test {

class TempHome {
public:
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path data_home() const { return m_root / "home/.local/share"; }
    std::filesystem::path config_home() const { return m_root / "home/.config"; }
    std::filesystem::path cache_home() const { return m_root / "home/.cache"; }
    std::filesystem::path state_home() const { return m_root / "home/.local/state"; }
    std::filesystem::path runtime_dir() const { return m_root / "run"; }

private:
    void set(const char* name, const std::string& value);

    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A fresh private temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
};

}  // namespace velorn::test
