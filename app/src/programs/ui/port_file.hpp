#pragma once
// The run folder where programs publish where their local servers listen, and the one reader of its
// port files (the program UI runner and the program bridge both use it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::programs::ui {

// $XDG_RUNTIME_DIR/velorn/run, made 0700 when missing, and closed to others again when it (or velorn/)
// is a folder of this user that others may enter. None, with the reason logged, when XDG_RUNTIME_DIR
// is unset or not absolute, or when either is a link, not a folder, or another user's.
std::optional<std::filesystem::path> program_run_dir();

// A port file's place below the run folder: at most 200 bytes, one or two '/'-separated segments of
// 1 to 64 of A-Z a-z 0-9 . _ - each beginning with a letter or digit, the last ending in ".json".
bool port_file_path_ok(std::string_view relative);

struct PortFile {
    std::uint16_t port = 0;
    std::optional<std::string> token;  // as written, trailing '=' included
};

// Parses a port file's bytes. `port_only`: the file may hold only "port".
// Errors: "port_file_json", "port_file_fields", "port_file_port", "port_file_token".
Result<PortFile> port_file_parse(std::string_view bytes, bool port_only);

// Reads `relative` below `run_dir` without following any link: each folder and the file are opened
// relative to the one above with O_NOFOLLOW and judged by fstat of what was opened, so a file swapped
// after a check is never the one read. Errors: "ui_no_runtime" (no run folder), "ui_bad_endpoint"
// (path rule), "ui_unreachable" (missing or unreadable), "ui_endpoint_outside" (a folder link),
// "ui_endpoint_owner" (a link, not a plain file, over 4096 bytes, or a folder or file of another user
// or open to others), and the parse errors.
Result<PortFile> port_file_read(std::string_view relative, const std::optional<std::filesystem::path>& run_dir,
                                bool port_only);

}  // namespace velorn::app::programs::ui
