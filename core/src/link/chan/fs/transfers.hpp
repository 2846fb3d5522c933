#pragma once
// Downloads from and uploads to a peer's shared drives over its file-system channel, each on a thread
// of its own, reported as "link:drive" progress events (at most one every 250 ms).

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/src/link/chan/fs/client.hpp"

namespace velorn::core::link::chan::fs {

inline constexpr std::uint32_t k_read_window = 3;
inline constexpr std::uint32_t k_read_request = 2 * 1024 * 1024;
inline constexpr std::uint32_t k_write_window = 8;

// Starts one download of `entry` (already stat'ed) into `dest`; returns its transfer id.
std::uint32_t fs_transfer_start(std::shared_ptr<FsClient> client, std::string drive, std::string path,
                                const FsEntry& entry, std::string display_name, std::filesystem::path dest);
// Starts the uploads of local files into the peer's folder `dir`, one after another; their ids in order.
std::vector<std::uint32_t> fs_upload_start(std::shared_ptr<FsClient> client, std::string drive, std::string dir,
                                           std::vector<std::filesystem::path> paths);
// Asks a running or queued transfer to stop; unknown ids are ignored.
void fs_transfer_cancel(std::uint32_t id);
// Cancels every transfer and waits for its thread: partial downloads are removed (exit).
void fs_transfers_stop_all();
// Waits for every transfer thread to end (shut-down and tests).
void fs_transfers_join();

// The progress payload of "link:drive".
nlohmann::ordered_json fs_progress_json(std::int64_t device_id, std::uint32_t xfer, std::string_view dir,
                                        std::string_view name, std::uint64_t done, std::uint64_t total,
                                        std::string_view state);

}  // namespace velorn::core::link::chan::fs
