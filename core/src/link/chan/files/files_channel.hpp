#pragma once
// The link file channel (channel kind 3): this device offers a set of files and folders to a peer,
// the peer accepts it, the contents stream over the channel and every file is checked against its
// BLAKE3 digest, written under a hidden temporary name and moved to a safe free name. Both sides
// report `link:transfer` events; either side can cancel.
//
// One lock guards the process-wide state; files are written on the channel's delivery thread and
// read on one sending thread per outgoing offer.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ctx/app_env.hpp"
#include "core/src/link/chan/files/files_records.hpp"
#include "core/src/link/chan/fs/fs_client.hpp"
#include "core/src/link/session/link_context.hpp"

namespace velorn::core::link::chan::files {

struct TransferRecord {
    std::int64_t device_id = 0;
    std::uint32_t offer_id = 0;
    std::string state;  // "offered", "running", "done", "error", "cancelled"
    std::uint32_t files = 0;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_per_sec = 0;
    std::optional<std::string> error;
    std::string dir;   // "in" or "out"
    std::string mode = "eager";
    std::string peer_name;
    std::string name;  // the first top-level entry's name
    std::optional<std::string> path;
    bool needs_start = false;
    std::optional<std::string> dest;
    std::optional<std::string> notice;
};
nlohmann::json transfer_json(const TransferRecord& r);

// An incoming offer as it is delivered.
struct FileOffer {
    std::int64_t device_id = 0;
    std::uint32_t offer_id = 0;
    std::uint32_t set = 0;
    std::uint64_t total = 0;
    std::vector<OfferEntry> entries;  // names already made safe
};
using DeliverHandler = std::function<void(const FileOffer&)>;

struct FilesHooks {
    // Opens a kind-3 channel to the device's live link ("peer_offline" without one).
    std::function<ChanResult<fs::OpenedChannel>(std::int64_t, std::shared_ptr<session::ChanHandler>)> open;
    ctx::Emitter emitter;  // the host's when empty
    // Where accepted files go; none fails the start with "no_download_dir".
    std::function<std::optional<std::filesystem::path>()> download_dir;
};
void files_set_hooks(FilesHooks hooks);
// Installs the handler of delivered offers; offers that came earlier are delivered now.
void set_deliver(DeliverHandler handler);
std::shared_ptr<session::ChannelService> files_channel_service();

// Offers files and folders (walked, links skipped) to a peer; the offer id. Errors: "files_empty",
// "files_too_many", "files_unreadable", or the channel's words ("peer_offline", "not_granted", ...).
std::expected<std::uint32_t, std::string> files_offer(std::int64_t device_id, const std::vector<std::filesystem::path>& paths);
// Accepts an incoming offer into the download folder. "files_no_transfer", "no_download_dir", "files_failed".
std::optional<std::string> files_start_transfer(std::int64_t device_id, std::uint32_t offer_id);
// Cancels in the given direction ("in" or "out"), or both when none; unknown offers are ignored.
void files_cancel(std::int64_t device_id, std::uint32_t offer_id, const std::optional<std::string>& dir);
std::vector<TransferRecord> files_transfers_list();
// Ends every transfer and empties the tables (exit, tests).
void files_stop_all();

}  // namespace velorn::core::link::chan::files
