#pragma once
// The record of a program installed from the service's catalogue, as `installed.json` keeps it under
// "programs", and the reading and writing of that map.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/programs/installed/record_tree.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::programs::installed {

struct LinuxLaunch {
    std::string desktopId;
    bool operator==(const LinuxLaunch&) const = default;
};
struct WindowsLaunch {
    std::string uninstallKey;
    std::string exe;
    bool operator==(const WindowsLaunch&) const = default;
};
struct MacosLaunch {
    std::string bundleId;
    std::optional<std::string> exe;
    bool operator==(const MacosLaunch&) const = default;
};
using Launch = std::variant<LinuxLaunch, WindowsLaunch, MacosLaunch>;

enum class Handshake { File, Env };

struct UnixEndpoint {
    std::string path;
    bool operator==(const UnixEndpoint&) const = default;
};
struct PipeEndpoint {
    std::string pipe;
    bool operator==(const PipeEndpoint&) const = default;
};
struct HttpEndpoint {
    std::optional<std::uint16_t> port;
    std::optional<std::string> portFile;
    Handshake handshake = Handshake::Env;
    bool operator==(const HttpEndpoint&) const = default;
};
using UiEndpoint = std::variant<UnixEndpoint, PipeEndpoint, HttpEndpoint>;

struct UiSpec {
    UiEndpoint endpoint;
    std::optional<std::string> urlPath;
    std::optional<std::vector<std::string>> args;
    bool operator==(const UiSpec&) const = default;
};

struct BgSpec {
    std::vector<std::string> args;
    bool persist = false;
    bool operator==(const BgSpec&) const = default;
};

struct Widget {
    std::string extensionId;
    std::string widgetId;
    bool operator==(const Widget&) const = default;
};

struct Installed {
    std::string id;
    std::string version;
    std::string platform;
    std::optional<Launch> launch;
    std::optional<std::string> processName;
    std::optional<nlohmann::ordered_json> bridge;
    std::optional<Widget> widget;
    std::optional<std::string> name;
    std::int64_t installedAt = 0;
    std::optional<UiSpec> ui;
    std::optional<BgSpec> background;
    std::optional<std::string> runMode;
    std::optional<std::string> appPath;
    // SHA-256 (lower-case hex) of the image installed at appPath: every start checks the file against it.
    std::optional<std::string> appSha256;
    bool operator==(const Installed&) const = default;
};

// Program id -> record, in ascending byte order of the ids.
using ProgramMap = std::map<std::string, Installed>;

// Reads the value of "programs". A repeated program id keeps the later record; any fault fails the
// whole map. Errors: code "invalid_record", detail the reader's message with its position in `text`.
Result<ProgramMap> program_record_read(const TreeNode& value, std::string_view text);

// The map as the value of "programs", members in field order with the null and left-out forms of the
// file.
nlohmann::ordered_json program_record_write(const ProgramMap& programs);
nlohmann::ordered_json installed_to_json(const Installed& record);

// The operating-system part of a platform tag when it names a known system.
std::optional<std::string> program_platform_os(std::string_view platform);

// A process name that process checks may use: 1 to 64 bytes of ASCII letters, digits, blank, + - . _
bool process_name_usable(const std::optional<std::string>& name);

}  // namespace velorn::app::programs::installed
