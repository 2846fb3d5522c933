#pragma once
// SystemInfo from uname, the session's environment and sysfs: every PCI device of the display class
// (0x03xxxx) under <sysfs>/bus/pci/devices contributes its vendor id.

#include <filesystem>

#include "platform/include/system_info.hpp"

namespace velorn::platform {

class LinuxSystemInfo final : public SystemInfo {
public:
    explicit LinuxSystemInfo(std::filesystem::path sysfs_root = "/sys") : m_sysfs(std::move(sysfs_root)) {}
    SystemFacts facts() const override;

private:
    std::filesystem::path m_sysfs;
};

// A sysfs id file's number ("0x10de\n"): hexadecimal with the 0x prefix; none otherwise.
std::optional<std::uint32_t> parse_sysfs_hex(const std::string& text);

}  // namespace velorn::platform
