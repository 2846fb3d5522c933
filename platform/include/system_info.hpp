#pragma once
// What this computer runs on, for the link's platform record: the kernel, the architecture, the
// desktop session and the display adapters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorn::platform {

struct SystemFacts {
    std::string kernel_release;                  // "6.1.0-18-amd64"; empty when unknown
    std::string machine;                         // "x86_64", "aarch64"
    std::optional<std::string> session_type;     // "x11", "wayland", "tty"
    std::optional<std::string> desktop;          // "GNOME", "KDE", ... as the session names it
    std::vector<std::uint16_t> display_vendors;  // PCI vendor ids of the display adapters
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Read afresh on each call; never fails (what cannot be read is left empty).
    virtual SystemFacts facts() const = 0;
};

}  // namespace velorn::platform
