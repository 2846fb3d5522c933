#pragma once
// Folders from the XDG base-directory variables and the user-dirs file, read from the environment.

#include "platform/include/folders.hpp"

namespace velorn::platform {

class XdgFolders final : public Folders {
public:
    std::optional<std::filesystem::path> home() const override;
    std::optional<std::filesystem::path> data_home() const override;
    std::optional<std::filesystem::path> config_home() const override;
    std::optional<std::filesystem::path> cache_home() const override;
    std::optional<std::filesystem::path> state_home() const override;
    std::optional<std::filesystem::path> runtime_dir() const override;
    std::optional<std::filesystem::path> downloads() const override;
    std::filesystem::path temp_dir() const override;
};

}  // namespace velorn::platform
