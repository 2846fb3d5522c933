#pragma once
// The browsing end of a peer's file-system channel: one FsClient per peer device, which numbers the
// requests, matches every answer to the request waiting for it, gives up after 30 seconds, and turns
// the peer's notices into "link:drive" events and a drive-list slot.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/ctx/app_env.hpp"
#include "core/src/link/chan/fs/records.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::core::link::chan::fs {

template <class T>
using FsResult = std::expected<T, std::string>;

// The word the front end sees for a failed channel operation.
std::string fs_error_word(const ChanError& error);

struct OpenedChannel {
    std::shared_ptr<session::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::weak_ptr<session::LinkHandle> link;  // the session the channel is on, where known
};

// How the client reaches a peer's live link. `open` opens a channel of kind 4 with an empty label and
// the handler (the session keeps the handler for the channel's life); it fails with the text
// "peer_offline" when the device has no live link. `close` closes the channel on the session it was
// opened on (never on another session the device has since).
struct FsLinkHooks {
    std::function<ChanResult<OpenedChannel>(std::int64_t device_id, std::shared_ptr<session::ChanHandler> handler)> open;
    std::function<void(std::int64_t device_id, const OpenedChannel& channel)> close;
    // Where the client's events go; the host's emitter when empty.
    ctx::Emitter emitter;
    // How long a request waits for its answer.
    std::chrono::milliseconds answer_timeout{30'000};
    // Tests: runs as a finished download's ".part" is about to be moved into place.
    std::function<void(const std::filesystem::path& part)> before_move;
};
void fs_set_link_hooks(FsLinkHooks hooks);
FsLinkHooks fs_link_hooks();

// A reply slot for one answer, or a stream of DATA records of one READ.
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<FsRecord> records;
    bool ended = false;
    bool stream = false;
    // A stream's DATA bytes: past `limit` the record that crosses it is the last one kept.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t taken = 0;

    void push(FsRecord r);
    void end();
    // The next record; "fs_closed" when ended without one, "fs_timeout" after `timeout`, "cancelled"
    // as soon as `cancel` is set.
    FsResult<FsRecord> take(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr);
};

class FsClient : public std::enable_shared_from_this<FsClient> {
public:
    FsClient(std::int64_t device_id, ctx::Emitter emitter, std::chrono::milliseconds answer_timeout);

    std::int64_t device_id() const { return m_device_id; }
    std::uint32_t next_request_id();
    FsResult<OpenedChannel> channel() const;
    bool closed() const { return m_closed.load(); }
    std::chrono::milliseconds answer_timeout() const { return m_answer_timeout; }

    // Registers `id`, sends the record; the answer arrives in the returned slot.
    FsResult<std::shared_ptr<AnswerSlot>> send_request(std::uint32_t id, const FsRecord& record);
    // The answer; an ERROR becomes its word.
    FsResult<FsRecord> await_answer(const std::shared_ptr<AnswerSlot>& slot, std::uint32_t id,
                                    const std::atomic<bool>* cancel = nullptr);
    FsResult<FsRecord> request(const FsRecord& record_without_id_set, std::uint32_t id);
    FsResult<FsEntry> stat(const std::string& drive, const std::string& path);
    // A LIST of one page of a folder. One runs per folder at a time and behind it waits at most one
    // more, the newest (an older waiting one ends "cancelled" at once); at most `k_listings_out`
    // folders are listed at once, a further one ends "fs_rate" at once. A peer that answers no
    // listing thus holds a few callers, never one per ask.
    FsResult<FsRecord> list(const std::string& drive, const std::string& path, std::uint32_t cursor);
    static constexpr std::size_t k_listings_out = 4;

    // A stream entry for the DATA records of one READ of `limit` bytes, registered before the READ is
    // sent. A peer that sends more than asked fills no queue: the stream ends with the record that
    // passes the limit.
    std::shared_ptr<AnswerSlot> register_stream(std::uint32_t id,
                                                std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
    void remove_pending(std::uint32_t id);

    // The peer's newest drive list; `version` moves on every replacement or edit.
    struct DriveListValue {
        std::optional<std::vector<RemoteDrive>> list;
        std::uint64_t version = 0;
    };
    DriveListValue drives() const;
    // Waits until the version passes `seen`; none on time-out.
    std::optional<DriveListValue> wait_drives(std::uint64_t seen, std::chrono::milliseconds timeout) const;

    void emit(const nlohmann::ordered_json& payload) const;
    // A listing of the drive ended: a "changed" held since the last one goes to the page now.
    void listed(const std::string& drive);

    // The channel side, called by the client's handler.
    void on_open(const session::ChanContext& context);
    ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec);
    void on_close();

private:
    std::int64_t m_device_id;
    ctx::Emitter m_emitter;
    std::chrono::milliseconds m_answer_timeout;
    mutable std::mutex m_channel_mutex;
    std::optional<OpenedChannel> m_channel;
    std::mutex m_pending_mutex;
    std::map<std::uint32_t, std::shared_ptr<AnswerSlot>> m_pending;
    std::atomic<std::uint32_t> m_next_id{1};
    std::atomic<bool> m_closed{false};
    // The listings running, by folder page, each with the newest one waiting behind it.
    struct ListTurn {
        bool go = false;
        bool superseded = false;
    };
    struct FolderListing {
        bool running = false;
        std::shared_ptr<ListTurn> waiting;
    };
    std::mutex m_list_mutex;
    std::condition_variable m_list_turns;
    std::map<std::string, FolderListing> m_listings;
    // Per drive of the peer's list whose "changed" went to the page and no listing of it has ended
    // since: the newest note that came meanwhile, held until one does.
    std::map<std::string, std::optional<ChangedNote>> m_notes_out;
    mutable std::mutex m_drives_mutex;
    mutable std::condition_variable m_drives_changed;
    DriveListValue m_drives;
};

// The client of a device, opening its channel when there is no usable one.
FsResult<std::shared_ptr<FsClient>> fs_channel_open(std::int64_t device_id);
// Forgets the device's client and closes its channel. Unknown devices are no error.
void fs_client_close(std::int64_t device_id);
// Every client (for shut-down and tests): closes their channels and empties the table.
void fs_clients_close_all();

// {name, size, mtime, dir}
nlohmann::ordered_json fs_entry_json(const FsEntry& entry);
nlohmann::ordered_json remote_drive_json(const RemoteDrive& drive);

}  // namespace velorn::core::link::chan::fs
