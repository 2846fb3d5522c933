#pragma once
// The compatibility section ("compat") of a program's signed catalogue record, read for Linux when
// the program is installed: its process name, its local UI, its background part and its bridge. Each
// value that breaks its rule is dropped (the bridge with a warning); nothing stops the installation.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/programs/installed/installed.hpp"

namespace velorn::app::programs::bridge {

struct CompatParts {
    std::optional<std::string> processName;
    std::optional<programs::installed::UiSpec> ui;
    std::optional<programs::installed::BgSpec> background;
    std::optional<nlohmann::ordered_json> bridge;  // the member as signed, when its reader accepts it
};

// At most 200 bytes from "/", no ".." or "//", only A-Z a-z 0-9 - . / _ ~
bool ui_url_path_ok(std::string_view path);
// At most 16 texts of at most 256 bytes without NUL.
bool program_args_ok(const std::vector<std::string>& args);
// "runtime:" + one or two segments, or "/run/" + them; the last ends in ".sock" (6 bytes or more).
bool ui_unix_path_ok(std::string_view path);

CompatParts program_compat_read(const nlohmann::ordered_json& signed_record);

}  // namespace velorn::app::programs::bridge
