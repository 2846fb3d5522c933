#pragma once
// The serving end of a file-system channel a peer opened: the intake (token bucket, bounded queue,
// immediate "fs_rate" refusals) and one worker thread per channel that executes the requests one at a
// time against the shared drives and answers on the same channel.
//
// Whether the peer may open the channel at all is the session's decision; what it may touch is the
// drive store's (shared drives, writable or not).

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/src/base/clock.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_context.hpp"

namespace velorn::core::link::chan::fs {

struct FsServerOptions {
    std::shared_ptr<drive::DriveStore> drives;  // the process-wide store when empty
    const Clock* clock = nullptr;               // the real clock when empty
    std::chrono::milliseconds tick{2000};       // how often watched folders are looked at
};

inline constexpr double k_bucket_size = 200.0;
// Requests and bytes queued for one peer, across all its channels, beyond which it gets "fs_rate".
inline constexpr std::size_t k_queue_max = 1024;
inline constexpr std::size_t k_queue_bytes_max = 32 * 1024 * 1024;
// Serving channels one peer may hold open at once.
inline constexpr std::size_t k_peer_channels_max = 4;
// Longest drive id a request may name (ids are "vol-" and a serial).
inline constexpr std::size_t k_drive_id_max = 256;
inline constexpr std::uint32_t k_read_max = 8 * 1024 * 1024;
inline constexpr std::size_t k_data_chunk = 61'440;
inline constexpr std::size_t k_send_buffer_max = 256 * 1024;
// Largest WRITE payload the server takes; the uploader sends 61,440 bytes.
inline constexpr std::size_t k_write_max = 1024 * 1024;

std::unique_ptr<session::ChanHandler> fs_server_handler_new(FsServerOptions options = {});

// The channel service of kind 4: accepts every channel the session lets through.
std::shared_ptr<session::ChannelService> fs_channel_service(FsServerOptions options = {});

// The peers with file-system channels open to this device.
std::vector<std::int64_t> fs_server_peers();
// Stops serving every channel the peer opened (its drive grant was taken away): queued requests are
// dropped, nothing more is answered, and the peer's live link is asked to close the channels.
void fs_server_close_peer(std::int64_t device_id);
// Watches grant changes and closes the channels of peers that lost the drive grant; once per process.
void fs_install_grant_watch();

// "a/b/c.txt" -> "a/b"; "/x", "x", "x/" -> "/".
std::string fs_changed_parent(std::string_view path);

}  // namespace velorn::core::link::chan::fs
