#pragma once
// The system packages this build needs at run time beside the libraries it links: the media plug-ins
// the web views decode audio and video with, and the desktop's opener. The check reads the system; the
// install installs only the missing ones of this fixed list, through the system's privilege prompt.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::sysdeps {

std::span<const std::string_view> needed_packages();

struct SysDeps {
    bool ok = true;
    std::vector<std::string> missing;
    std::string distro;                      // "debian", "ubuntu", ... from os-release
    std::optional<std::string> install_cmd;  // what a user would run
    bool can_install = false;
    nlohmann::ordered_json to_json() const;  // ok, missing, distro, install_cmd, can_install
};

// How the check sees the system; the real one reads /etc/os-release and asks dpkg.
struct SystemProbe {
    std::function<std::string()> os_release;  // the file's text, empty when unreadable
    std::function<std::optional<bool>(std::string_view package)> installed;  // none: no package database
    std::function<bool()> privilege_prompt;  // a pkexec that can elevate (root's alone, setuid)
};
SystemProbe real_system();

SysDeps sysdeps_check(const SystemProbe& system);

// Installs the missing packages of the fixed list with "pkexec apt-get install", both programs only
// root can change (a copy in a folder of the user's is passed over). Errors: "unsupported" (no such
// pkexec or apt-get), "install_failed" with apt-get's exit code or the elevated run's code ("declined",
// "not_authorized", "timeout", ...). Blocking.
Result<> sysdeps_install(const SystemProbe& system);

}  // namespace velorn::app::sysdeps
