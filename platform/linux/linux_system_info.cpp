#include "platform/linux/linux_system_info.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace velorn::platform {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string first_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::optional<std::uint32_t> parse_sysfs_hex(const std::string& text) {
    std::string_view v = text;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    if (!v.starts_with("0x") || v.size() < 3) return std::nullopt;
    v.remove_prefix(2);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 16);
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return value;
}

SystemFacts LinuxSystemInfo::facts() const {
    SystemFacts f;
    struct utsname u {};
    if (::uname(&u) == 0) {
        f.kernel_release = u.release;
        f.machine = u.machine;
    }
    f.session_type = env("XDG_SESSION_TYPE");
    f.desktop = env("XDG_CURRENT_DESKTOP");

    std::error_code ec;
    for (const auto& dev : std::filesystem::directory_iterator(m_sysfs / "bus/pci/devices", ec)) {
        const auto cls = parse_sysfs_hex(first_line(dev.path() / "class"));
        if (!cls || (*cls >> 16) != 0x03) continue;  // display controllers only
        const auto vendor = parse_sysfs_hex(first_line(dev.path() / "vendor"));
        if (vendor && *vendor <= 0xffff) f.display_vendors.push_back(static_cast<std::uint16_t>(*vendor));
    }
    return f;
}

}  // namespace velorn::platform
