#include "platform/linux/xdg_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace velorn::platform {
namespace {

// An environment variable holding an absolute path; relative values are ignored as the XDG rules say.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> under_home(const Folders& f, const char* var, const char* rel) {
    if (auto p = env_path(var)) return p;
    if (auto h = f.home()) return *h / rel;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> XdgFolders::home() const {
    if (auto p = env_path("HOME")) return p;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> XdgFolders::data_home() const {
    return under_home(*this, "XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> XdgFolders::config_home() const {
    return under_home(*this, "XDG_CONFIG_HOME", ".config");
}
std::optional<std::filesystem::path> XdgFolders::cache_home() const {
    return under_home(*this, "XDG_CACHE_HOME", ".cache");
}
std::optional<std::filesystem::path> XdgFolders::state_home() const {
    return under_home(*this, "XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> XdgFolders::runtime_dir() const {
    auto p = env_path("XDG_RUNTIME_DIR");
    if (!p) return std::nullopt;
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> XdgFolders::downloads() const {
    if (auto p = env_path("XDG_DOWNLOAD_DIR")) return p;
    auto h = home();
    if (!h) return std::nullopt;
    // user-dirs.dirs lines look like: XDG_DOWNLOAD_DIR="$HOME/Downloads"
    if (auto cfg = config_home()) {
        // the file is some hundred bytes: one far larger is none, and is read no further than its bound
        constexpr std::size_t k_user_dirs_max_bytes = 65536;
        std::ifstream file(*cfg / "user-dirs.dirs", std::ios::binary);
        std::string head(k_user_dirs_max_bytes + 1, '\0');
        file.read(head.data(), static_cast<std::streamsize>(head.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        head.resize(file.bad() || got > k_user_dirs_max_bytes ? 0 : got);
        std::istringstream in(head);
        std::string line;
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        while (std::getline(in, line)) {
            if (!line.starts_with(key) || !line.ends_with('"')) continue;
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            if (value.starts_with("$HOME")) return *h / std::filesystem::path(value.substr(5)).relative_path();
            if (value.starts_with('/')) return std::filesystem::path(value);
        }
    }
    return *h / "Downloads";
}

std::filesystem::path XdgFolders::temp_dir() const {
    if (auto p = env_path("TMPDIR")) return *p;
    return "/tmp";
}

}  // namespace velorn::platform
