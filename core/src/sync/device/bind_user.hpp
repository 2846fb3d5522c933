#pragma once
// Binding the sync engine to the signed-in account: each account keeps its config.json and index.db in
// the user folder "u<id>" below the sync data folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

inline constexpr std::uint32_t k_rescan_version = 1;
// The ownership check of legacy files waits at most this long for the service.
inline constexpr std::chrono::seconds k_ownership_timeout{30};

struct BindArgs {
    std::string token;
    std::string api;
    std::int64_t user_id = 0;
    std::string username;
    // The record's sign-out count when the command was given the token (none: at the start).
    std::optional<std::uint64_t> sign_outs;
};

// True when the engine was switched to the user's folder, false when it was bound to it already. A
// switch stops the loop (and waits for it to let go of the index) before any file is moved.
bool sync_bind_user(const SyncEnv& env, const BindArgs& args);

// Whether the default mirror folder already serves another account of this computer.
bool default_mirror_root_taken(const std::filesystem::path& data_dir,
                               const std::filesystem::path& user_folder, KeySealer* sealer);

// The account's own mirror folder name from its user name: letters, digits, "-", "_" and "." kept
// (a byte that begins no whole UTF-8 sequence is dropped), leading dots removed.
std::string mirror_folder_name(std::string_view username);

}  // namespace velorn::core::sync::device
