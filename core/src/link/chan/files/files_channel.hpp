#pragma once
// The link file channel (channel kind 3): this device offers a set of files and folders to a peer,
// the peer accepts it, the contents stream over the channel and every file is checked against its
// BLAKE3 digest, written under a hidden temporary name and moved to a safe free name. Both sides
// report `link:transfer` events; either side can cancel.
//
// One lock guards the process-wide state; files are written on the channel's delivery thread and
// read on one sending thread per outgoing offer.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ctx/app_env.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/link/chan/files/files_records.hpp"
#include "core/src/link/chan/fs/client.hpp"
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
// How many characters of a transfer's error the page is given (a peer's cancel reason is its own text).
inline constexpr std::size_t k_error_chars = 80;
nlohmann::ordered_json transfer_json(const TransferRecord& r);

// An incoming offer as it is delivered.
struct FileOffer {
    std::int64_t device_id = 0;
    std::uint32_t offer_id = 0;
    std::uint32_t set = 0;
    std::uint64_t total = 0;
    std::vector<OfferEntry> entries;  // names already made safe
    std::uint8_t path = 255;          // of the session the offer came on; 255: not known
};
using DeliverHandler = std::function<void(const FileOffer&)>;

struct FilesHooks {
    // Opens a kind-3 channel to the device's live link ("peer_offline" without one).
    std::function<ChanResult<fs::OpenedChannel>(std::int64_t, std::shared_ptr<session::ChanHandler>)> open;
    ctx::Emitter emitter;  // the host's when empty
    // Where accepted files go; none fails the start with "no_download_dir".
    std::function<std::optional<std::filesystem::path>()> download_dir;
    // The wall clock an offered file's times are judged on (whether its digest may be kept); the
    // system's when empty.
    std::function<std::chrono::system_clock::time_point()> wall;
    // How long an accepted set may go without a chunk or file end from its sender before it fails
    // "timeout" (its parts removed, the peer told).
    std::chrono::milliseconds idle_timeout{30'000};
    // How long a sender waits for a receiver that takes nothing more before its set fails "timeout".
    // A receiver reads nothing while it flushes a finished file to its disk and answers only at the
    // end of a set, so this stays well above what a slow disk's flush of a large file takes.
    std::chrono::milliseconds send_stall_timeout{600'000};
    // Tests: runs (off the lock) as a finished part is about to be moved into place.
    std::function<void(const std::filesystem::path& part)> before_move;
};
void files_set_hooks(FilesHooks hooks);
FilesHooks files_hooks();
// Installs the handler of delivered offers; offers that came earlier are delivered now.
void set_deliver(DeliverHandler handler);
std::shared_ptr<session::ChannelService> files_channel_service();

// Offers files and folders (walked, links skipped) to a peer; the offer id. Errors: "files_empty",
// "files_too_many", "files_unreadable", or the channel's words ("peer_offline", "not_granted", ...).
std::expected<std::uint32_t, std::string> files_offer(std::int64_t device_id, const std::vector<std::filesystem::path>& paths);
// An item read through `read`, the name of a held object (`hold`, kept while the offer is made),
// and named after `named`. Its files are read later by `checked`, the guard's path of the held object,
// with no link followed, and only while they are the files offered: a folder of `named`'s path
// swapped for a link cannot change what is offered, and an offer keeps no descriptor open.
struct OfferItem {
    std::filesystem::path read;
    std::filesystem::path named;
    std::shared_ptr<const core::fs::UniqueFd> hold;
    std::filesystem::path checked;
};
std::expected<std::uint32_t, std::string> files_offer_items(std::int64_t device_id, const std::vector<OfferItem>& items);
// Accepts an incoming offer into the download folder. "files_no_transfer", "no_download_dir", "files_failed".
std::optional<std::string> files_start_transfer(std::int64_t device_id, std::uint32_t offer_id);
// Cancels in the given direction ("in" or "out"), or both when none; unknown offers are ignored.
void files_cancel(std::int64_t device_id, std::uint32_t offer_id, const std::optional<std::string>& dir);
std::vector<TransferRecord> files_transfers_list();
// Ends the incoming sets of a peer this device no longer takes files from (0: of every peer), as its
// next offer would be refused, when they come on a channel this device opened (the consent ledger
// closes the ones the peer opened): each fails with the refusal's word ("not_granted",
// "key_changed"), its parts go and the peer hears it.
void files_end_refused_sets(std::int64_t device_id);
// Ends every transfer and empties the tables (exit, tests).
void files_stop_all();

// A failed range read: its kind ("gone", "denied", "io", "cancelled", "too_many", "hash_mismatch",
// "timeout", "proto", "unavailable") or, for the kinds that carry their own text, that text.
struct ReadError {
    std::string kind;
    std::string message;  // e.g. "disk_write_failed"; empty for the plain kinds
    std::string text() const { return message.empty() ? kind : message; }
    bool cancelled() const { return kind == "cancelled"; }
};
// Reads part of a file of an incoming offer from the peer without accepting the offer (lazy paste):
// at most `length` (and at most 1 MiB) bytes from `offset`, in order; empty at the file's end.
// Blocking, up to `timeout`.
std::expected<std::vector<std::uint8_t>, ReadError> files_receive(
    std::int64_t device_id, std::uint32_t offer_id, std::uint32_t entry_id, std::uint64_t offset, std::uint32_t length,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct RangeWait;
// A range read asked of the peer whose answer is still to be taken (files_receive_wait): several may
// be asked ahead, so the peer reads and sends the next ranges while the first is written here. One
// dropped unanswered is forgotten, and a late answer to it is dropped.
class RangeRead {
public:
    RangeRead() = default;
    RangeRead(RangeRead&& other) noexcept;
    RangeRead& operator=(RangeRead&& other) noexcept;
    RangeRead(const RangeRead&) = delete;
    RangeRead& operator=(const RangeRead&) = delete;
    ~RangeRead();

private:
    friend std::expected<RangeRead, ReadError> files_receive_ask(std::int64_t, std::uint32_t, std::uint32_t,
                                                                 std::uint64_t, std::uint32_t);
    friend std::expected<std::vector<std::uint8_t>, ReadError> files_receive_wait(RangeRead&, std::chrono::milliseconds);
    void forget();
    std::uint32_t m_req = 0;  // 0 once answered, forgotten or never sent
    std::shared_ptr<RangeWait> m_wait;
};
// files_receive in two steps: the request sent now ("gone", "proto" as files_receive), its answer
// taken later, once, within `timeout`.
std::expected<RangeRead, ReadError> files_receive_ask(std::int64_t device_id, std::uint32_t offer_id,
                                                      std::uint32_t entry_id, std::uint64_t offset,
                                                      std::uint32_t length);
std::expected<std::vector<std::uint8_t>, ReadError> files_receive_wait(RangeRead& read,
                                                                        std::chrono::milliseconds timeout);
// The incoming offer is being received by range reads: mode "lazy", running, no start needed.
void files_mark_lazy(std::int64_t device_id, std::uint32_t offer_id);
// Sets state and error of a transfer record and publishes it.
void files_publish_state(std::int64_t device_id, const std::string& dir, std::uint32_t offer_id, const std::string& state,
                         const std::optional<std::string>& error);
// Ends a lazily received offer: the peer hears FINISHED when its record is "done", else a cancel
// with the record's error ("cancelled" when none).
void files_transfer_remove(std::int64_t device_id, std::uint32_t offer_id);

// Eager receiving by range reads. The first call for a waiting offer starts it: running, mode
// "eager", no start needed; its entries are returned. None when the offer is gone or already started.
std::optional<FileOffer> files_claim_receive(std::int64_t device_id, std::uint32_t offer_id);
// Whether the incoming offer is still there (not cancelled, not ended by the peer or by a close).
bool files_receiving(std::int64_t device_id, std::uint32_t offer_id);
// Changes a transfer record under the channel's lock and publishes it (progress throttled to 250 ms).
void files_update_record(std::int64_t device_id, const std::string& dir, std::uint32_t offer_id,
                         const std::function<void(TransferRecord&)>& change, bool progress = false);

// Offers what the clipboard holds. No paths: "files_empty" when `error_if_empty`, else nothing is
// sent (`sent` false). Errors as files_offer ("files_too_many", "files_unreadable", "not_granted",
// "transport_error", ...).
struct ClipboardOffer {
    bool sent = false;
    std::uint32_t offer_id = 0;
};
std::expected<ClipboardOffer, std::string> files_offer_clipboard(const std::vector<std::filesystem::path>& paths,
                                                                 std::int64_t device_id, bool error_if_empty);

// Sets a received file's modification time (Unix ms; nothing below 1 ms); errors are ignored.
void files_finish_file(const std::filesystem::path& path, std::int64_t mtime_ms, bool folder);
// When `path` exists, replaces its file name with the first free "stem (n).ext"; false when none is free.
bool files_free_name(std::filesystem::path& path);

}  // namespace velorn::core::link::chan::files
