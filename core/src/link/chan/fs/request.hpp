#pragma once
// The body of the link_fs command: one request object against a peer's shared drives.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link/chan/fs/client.hpp"

namespace velorn::core::link::chan::fs {

// Asked where a risky file goes; none when the user dismissed the dialog. Blocks the caller.
using RiskyPrompt = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

// The string member `key`, else "bad_request:<key>".
FsResult<std::string> req_str_field(const nlohmann::json& req, std::string_view key);

// "list", "stat", "mkdir", "rename", "delete", "watch", "eject", "download", "upload", "cancel",
// "close". Blocking: run it on a command job, never on an async worker.
FsResult<nlohmann::ordered_json> fs_request(std::int64_t device_id, const nlohmann::json& req,
                                            std::optional<std::filesystem::path> download_dir,
                                            std::optional<std::vector<std::filesystem::path>> local_files,
                                            const RiskyPrompt& risky_prompt);

}  // namespace velorn::core::link::chan::fs
