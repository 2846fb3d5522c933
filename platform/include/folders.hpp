#pragma once
// The user's well-known folders.

#include <filesystem>
#include <optional>

namespace velorn::platform {

class Folders {
public:
    virtual ~Folders() = default;
    // Each is none when it cannot be determined (no HOME and no XDG variable).
    virtual std::optional<std::filesystem::path> home() const = 0;
    virtual std::optional<std::filesystem::path> data_home() const = 0;    // XDG_DATA_HOME
    virtual std::optional<std::filesystem::path> config_home() const = 0;  // XDG_CONFIG_HOME
    virtual std::optional<std::filesystem::path> cache_home() const = 0;   // XDG_CACHE_HOME
    virtual std::optional<std::filesystem::path> state_home() const = 0;   // XDG_STATE_HOME
    // XDG_RUNTIME_DIR when it is set, absolute and private to this user.
    virtual std::optional<std::filesystem::path> runtime_dir() const = 0;
    virtual std::optional<std::filesystem::path> downloads() const = 0;    // XDG_DOWNLOAD_DIR
    virtual std::filesystem::path temp_dir() const = 0;                    // TMPDIR or /tmp
};

}  // namespace velorn::platform
