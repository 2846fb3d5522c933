#pragma once
// Folders under one root, or none at all, for tests.

#include "platform/include/folders.hpp"

namespace velorn::platform {

class FixedFolders final : public Folders {
public:
    // Every folder under `root` ("home", "data", "config", ...); none when root is empty.
    explicit FixedFolders(std::filesystem::path root) : m_root(std::move(root)) {}

    std::optional<std::filesystem::path> home() const override { return at("home"); }
    std::optional<std::filesystem::path> data_home() const override { return at("data"); }
    std::optional<std::filesystem::path> config_home() const override { return at("config"); }
    std::optional<std::filesystem::path> cache_home() const override { return at("cache"); }
    std::optional<std::filesystem::path> state_home() const override { return at("state"); }
    std::optional<std::filesystem::path> runtime_dir() const override { return at("run"); }
    std::optional<std::filesystem::path> downloads() const override { return at("home/Downloads"); }
    std::filesystem::path temp_dir() const override { return m_root.empty() ? "/tmp" : m_root / "tmp"; }

private:
    std::optional<std::filesystem::path> at(const char* rel) const {
        if (m_root.empty()) return std::nullopt;
        return m_root / rel;
    }
    std::filesystem::path m_root;
};

}  // namespace velorn::platform
