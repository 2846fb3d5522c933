#include "core/src/link/chan/files/files_channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/src/base/dialog_text.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/move_held.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/fs/write_behind.hpp"
#include "core/src/link/chan/files/file_digests.hpp"
#include "core/src/link/chan/files/offer_grant.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::chan::files {

// A range read waiting for the peer's answer.
struct RangeWait {
    std::int64_t device = 0;
    std::uint32_t offer = 0;
    std::uint32_t length = 0;  // the most the answer may carry
    std::optional<std::expected<std::vector<std::uint8_t>, ReadError>> result;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t k_chunk = 61'440;
constexpr std::size_t k_send_buffer_max = 1024 * 1024;
// Offers from one peer that wait for this user at one time; a further one is refused "too_many".
// Counted per device, so one peer's flood never refuses another's offers.
constexpr std::size_t k_waiting_max = 64;
// Across all devices: a peer's offers end with its channel, so this is only reached by more peers
// than sessions can be live at once.
constexpr std::size_t k_waiting_all_max = 16 * k_waiting_max;
// Ended transfer records kept for the front end; older ones are dropped.
constexpr std::size_t k_ended_kept = 32;
// Levels an offer's entries may lie at: no copied set goes deeper.
constexpr std::size_t k_depth_max = 256;
// Offers to one device that its peer has not ended: one that never answers (it can ask for one at
// every hand-over of copied files) keeps no more, the oldest not yet started are cancelled "too_many".
constexpr std::size_t k_outgoing_max = 64;

struct Channel;

// An offered file: its path, and which file that path named when offered. Sent and read by ranges
// only while the path still names that file: a folder of it swapped for a link since leads elsewhere.
struct OfferedFile {
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
    // `path` is the guard's checked path, read again by it with no link followed.
    bool link_free = false;
};

// The offered file opened for reading, or the errno why not (0: the path names another file now, or
// something other than a regular file).
core::fs::RegularFd open_offered(const OfferedFile& f) {
    core::fs::RegularFd opened = std::unexpected(core::fs::OpenFailure{});
    if (f.link_free) {
        auto held = core::fs::open_link_free(f.path);
        if (!held) return std::unexpected(core::fs::OpenFailure{held.error() == ELOOP || held.error() == EXDEV ? 0 : held.error()});
        opened = core::fs::reopen_regular(held->get(), O_RDONLY);
    } else {
        opened = core::fs::open_regular(f.path, O_RDONLY | O_NOFOLLOW);
    }
    if (!opened) return opened;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(core::fs::OpenFailure{errno});
    if (st.st_dev != f.dev || st.st_ino != f.ino) return std::unexpected(core::fs::OpenFailure{});
    return opened;
}

struct Outgoing {
    std::int64_t device = 0;
    std::vector<OfferEntry> entries;
    std::map<std::uint32_t, OfferedFile> local;  // entry id -> file
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    bool started = false;
    bool pushed = false;          // accepted: its files are sent whole, one after another
    std::size_t files_ended = 0;  // pushed files whose bytes and end have all been sent
};

struct IncomingFile {
    core::fs::UniqueFd fd;
    std::filesystem::path temp;
    std::filesystem::path folder;  // by its held name (`folder_hold`)
    // The folder the file goes into, held from the set's start: a folder of its path swapped for a
    // link meanwhile cannot redirect the part or the finished file.
    std::shared_ptr<const core::fs::UniqueFd> folder_hold;
    std::unique_ptr<Blake3> hash = std::make_unique<Blake3>();
    std::uint64_t written = 0;
    core::fs::WriteBehind behind;  // the closing flush waits only for the last few MiB
    dev_t dev = 0;  // the part made for it: another file under its name is never written
    ino_t ino = 0;
};

struct Incoming {
    FileOffer offer;
    bool started = false;
    bool pushed = false;          // accepted: the sender pushes its chunks (else read by ranges)
    Clock::time_point last_heard;  // a pushed set's last chunk or file end
    std::map<std::uint32_t, std::filesystem::path> folders;  // entry id -> created folder, in its held parent
    std::map<std::uint32_t, std::shared_ptr<const core::fs::UniqueFd>> held;  // entry id -> created folder, held
    std::shared_ptr<const core::fs::UniqueFd> base;  // the download folder, held from the start
    std::map<std::uint32_t, IncomingFile> files;
    std::set<std::uint32_t> finishing;  // checked files being flushed and put in place, off the lock
    std::set<std::uint32_t> finished;
};

using Key = std::tuple<std::int64_t, std::string, std::uint32_t>;  // device, dir, offer


struct State {
    std::mutex mutex;
    // Held from a record's copy to its event (before `mutex`): a record's events go out in the
    // order of its changes, whichever threads change it.
    std::mutex emit_order;
    FilesHooks hooks;
    DeliverHandler deliver;
    std::vector<FileOffer> undelivered;
    std::map<std::int64_t, std::shared_ptr<Channel>> channels;
    std::map<std::uint32_t, Outgoing> outgoing;
    std::map<std::pair<std::int64_t, std::uint32_t>, Incoming> incoming;
    std::map<Key, TransferRecord> records;
    std::map<Key, Clock::time_point> last_emit;
    std::map<Key, std::uint64_t> ended;  // ended records, by the order they ended in
    std::uint64_t next_ended = 0;
    // Sender threads with whether each has ended; ended ones are joined when the next one starts.
    std::vector<std::pair<NamedThread, std::shared_ptr<std::atomic<bool>>>> senders;
    std::atomic<std::uint32_t> next_offer{1};
    std::map<std::uint32_t, std::shared_ptr<RangeWait>> ranges;  // by request id
    std::condition_variable range_done;
    std::atomic<std::uint32_t> next_range{1};
    // The thread that fails pushed sets whose sender went quiet; started with the first one.
    std::optional<NamedThread> idle_watch;
    std::condition_variable idle_changed;
    bool idle_stop = false;
    // Devices whose channel is flushing a finished file: its pushed sets are not timed meanwhile, as
    // none of its records is read until the local work ends.
    std::map<std::int64_t, std::size_t> flushing;
};

State& state() {
    // Process-wide, never freed: its threads (the idle watcher waits for ever) are ended by
    // files_stop_all, never by the exit's destructors.
    static auto* s = new State();
    return *s;
}

void emit_record(const TransferRecord& r) {
    ctx::Emitter emitter;
    {
        std::lock_guard lock(state().mutex);
        emitter = state().hooks.emitter;
    }
    if (emitter) emitter("link:transfer", transfer_json(r));
    else ctx::core_emit("link:transfer", transfer_json(r));
}

bool ended_state(const std::string& s) { return s == "done" || s == "error" || s == "cancelled"; }

// Notes that the record of `key` ended and drops the oldest ended records beyond the kept number.
// Under the lock.
void note_ended_locked(const Key& key) {
    auto& st = state();
    if (!st.ended.contains(key)) st.ended[key] = st.next_ended++;
    while (st.ended.size() > k_ended_kept) {
        auto oldest = std::ranges::min_element(st.ended, {}, [](const auto& e) { return e.second; });
        st.records.erase(oldest->first);
        st.last_emit.erase(oldest->first);
        st.ended.erase(oldest);
    }
}

// Changes a record under the lock and emits a copy after it (throttled to 250 ms when `progress`;
// an ended record always goes out).
void update(const Key& key, const std::function<void(TransferRecord&)>& change, bool progress = false) {
    std::lock_guard order(state().emit_order);
    std::optional<TransferRecord> copy;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().records.find(key);
        if (it == state().records.end()) return;
        change(it->second);
        if (ended_state(it->second.state)) {
            copy = it->second;
            state().last_emit.erase(key);
            note_ended_locked(key);  // drops older ended records, never this newest one
        } else {
            state().ended.erase(key);
            auto& last = state().last_emit[key];
            const auto now = Clock::now();
            if (!progress || now - last >= std::chrono::milliseconds(250)) {
                last = now;
                copy = it->second;
            }
        }
    }
    if (copy) emit_record(*copy);
}

struct Channel final : public session::ChanHandler, public std::enable_shared_from_this<Channel> {
    explicit Channel(std::int64_t device) : device(device) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Files); }
    void on_open(const session::ChanContext& context) override;
    ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override;
    void on_close(const session::CloseCause&) override;

    bool send(const FilesRecord& r) {
        std::shared_ptr<session::ChannelSink> s;
        std::uint8_t ch;
        {
            std::lock_guard lock(mutex);
            s = sink;
            ch = channel;
        }
        return s && s->send(ch, 1, files_encode(r)).has_value();
    }
    // Completes at the line's next write; none where the sink gives no such signal.
    std::optional<ctx::Pending<void>> drained() {
        std::lock_guard lock(mutex);
        return sink ? sink->drained(channel) : std::nullopt;
    }
    std::size_t buffered() {
        std::lock_guard lock(mutex);
        return sink ? sink->buffered(channel) : 0;
    }

    std::int64_t device;
    std::mutex mutex;
    std::shared_ptr<session::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::weak_ptr<session::LinkHandle> link;  // the session the channel is on
    // Opened by this device (to send its files), not by the peer: the consent ledger, which closes a
    // peer's channels once their grant goes, does not hold it.
    bool opened_here = false;
};

// The adapter the session keeps: the channel object stays shared with the state.
struct ChannelHandle final : public session::ChanHandler {
    explicit ChannelHandle(std::shared_ptr<Channel> c) : c(std::move(c)) {}
    std::uint8_t kind() const override { return c->kind(); }
    void on_open(const session::ChanContext& context) override { c->on_open(context); }
    ChanResult<void> on_message(std::span<const std::uint8_t> b, std::uint8_t codec) override { return c->on_message(b, codec); }
    void on_close(const session::CloseCause& cause) override { c->on_close(cause); }
    std::shared_ptr<Channel> c;
};

std::shared_ptr<Channel> channel_of(std::int64_t device) {
    std::lock_guard lock(state().mutex);
    auto it = state().channels.find(device);
    return it == state().channels.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Channel>, std::string> open_channel(std::int64_t device) {
    if (auto c = channel_of(device)) return c;
    FilesHooks hooks;
    {
        std::lock_guard lock(state().mutex);
        hooks = state().hooks;
    }
    if (!hooks.open) return std::unexpected("peer_offline");
    auto c = std::make_shared<Channel>(device);
    auto opened = hooks.open(device, std::make_shared<ChannelHandle>(c));
    if (!opened) return std::unexpected(fs::fs_error_word(opened.error()));
    {
        std::lock_guard lock(c->mutex);
        c->sink = opened->sink;
        c->channel = opened->channel;
        c->opened_here = true;
    }
    std::lock_guard lock(state().mutex);
    state().channels[device] = c;
    return c;
}

// Ends the waiting range reads of a device (every offer when `offer` is none). Under the lock.
void fail_ranges_locked(std::int64_t device, std::optional<std::uint32_t> offer, const ReadError& error) {
    bool any = false;
    for (auto& [id, w] : state().ranges) {
        if (w->device != device || (offer && w->offer != *offer) || w->result) continue;
        w->result = std::unexpected(error);
        any = true;
    }
    if (any) state().range_done.notify_all();
}

ReadError read_error_for(const std::string& reason) {
    static const std::set<std::string> kinds = {"gone", "denied", "io", "cancelled", "too_many", "hash_mismatch",
                                                "timeout", "proto", "unavailable"};
    if (kinds.contains(reason)) return ReadError{reason, {}};
    if (reason == "closed") return ReadError{"gone", {}};
    return ReadError{"io", reason};
}

// A file's part is opened when its bytes come, at the end of what was written; the files of a set
// arrive one after another, so an offer holds one descriptor however many files it has.
bool open_part(IncomingFile& f) {
    if (f.fd.valid()) return true;
    // Only the regular file itself: a pipe or link put under its name meanwhile is never opened.
    auto opened = core::fs::open_regular(f.temp, O_WRONLY | O_NOFOLLOW);
    if (!opened) return false;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return false;
    f.fd = std::move(*opened);
    return ::lseek(f.fd.get(), static_cast<off_t>(f.written), SEEK_SET) == static_cast<off_t>(f.written);
}

void cleanup_incoming(Incoming& in) {
    for (auto& [id, f] : in.files) {
        f.fd = core::fs::UniqueFd();
        ::unlink(f.temp.c_str());
    }
    in.files.clear();
    // The folders made for the set go too, children before parents, unless something is in them
    // (a file that already arrived, or one put there meanwhile).
    for (auto e = in.offer.entries.rbegin(); e != in.offer.entries.rend(); ++e)
        if (auto f = in.folders.find(e->id); f != in.folders.end()) ::rmdir(f->second.c_str());
    in.folders.clear();
    in.held.clear();
}

// Ends an incoming transfer with a failure, removing what it had written, and tells the peer.
void fail_incoming(std::int64_t device, std::uint32_t offer, const std::string& reason, bool tell_peer) {
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device, offer});
        if (it == state().incoming.end()) return;
        cleanup_incoming(it->second);
        state().incoming.erase(it);
        // A reader of the set (an eager paste) that finds it gone finds it cancelled too, and leaves
        // the end to this cancel instead of telling its failed read as the set's.
        if (reason == "cancelled")
            if (auto r = state().records.find({device, "in", offer}); r != state().records.end()) {
                r->second.state = "cancelled";
                r->second.error = reason;
            }
        fail_ranges_locked(device, offer, read_error_for(reason));
    }
    if (tell_peer)
        if (auto c = channel_of(device)) c->send(Cancel{offer, reason});
    update({device, "in", offer}, [&](TransferRecord& r) {
        r.state = reason == "cancelled" ? "cancelled" : "error";
        r.error = reason;
    });
}

// Fails every pushed set that has heard nothing from its sender for the idle time-out, then waits for
// the next one's deadline (or a new set).
void idle_watch_run() {
    auto& st = state();
    std::unique_lock lock(st.mutex);
    while (!st.idle_stop) {
        const auto timeout = st.hooks.idle_timeout;
        const auto now = Clock::now();
        std::vector<std::pair<std::int64_t, std::uint32_t>> quiet;
        std::optional<Clock::time_point> next;
        for (const auto& [key, in] : st.incoming) {
            if (!in.pushed || st.flushing.contains(key.first)) continue;
            const auto deadline = in.last_heard + timeout;
            if (deadline <= now) quiet.push_back(key);
            else if (!next || deadline < *next) next = deadline;
        }
        if (!quiet.empty()) {
            lock.unlock();
            for (const auto& [device, offer] : quiet) fail_incoming(device, offer, "timeout", true);
            lock.lock();
            continue;
        }
        if (next) st.idle_changed.wait_until(lock, *next);
        else st.idle_changed.wait(lock);
    }
}

// Starts the idle watcher if it is not running. Under the lock.
void idle_watch_start_locked() {
    auto& st = state();
    if (st.idle_watch || st.idle_stop) return;
    auto t = NamedThread::spawn("link-files-idle", idle_watch_run);
    if (t) st.idle_watch = std::move(*t);
}

void fail_outgoing(std::int64_t device, std::uint32_t offer, const std::string& reason, bool tell_peer) {
    {
        std::lock_guard lock(state().mutex);
        auto it = state().outgoing.find(offer);
        if (it == state().outgoing.end() || it->second.device != device) return;
        it->second.cancel->store(true);
        state().outgoing.erase(it);
    }
    if (tell_peer)
        if (auto c = channel_of(device)) c->send(Cancel{offer, reason});
    update({device, "out", offer}, [&](TransferRecord& r) {
        r.state = reason == "cancelled" ? "cancelled" : "error";
        r.error = reason;
    });
}

void send_files(std::shared_ptr<Channel> channel, std::uint32_t offer, std::vector<OfferEntry> entries,
                std::map<std::uint32_t, OfferedFile> local, std::shared_ptr<std::atomic<bool>> cancel) {
    const Key key{channel->device, "out", offer};
    const auto stall = files_hooks().send_stall_timeout;
    std::uint64_t sent = 0;
    const auto started = Clock::now();
    std::vector<std::uint8_t> buf;
    for (const auto& e : entries) {
        if (e.dir) continue;
        // Regular files only: a pipe swapped in since the offer would hold this thread for ever.
        auto opened = open_offered(local[e.id]);
        if (!opened) return fail_outgoing(channel->device, offer, "local_read", true);
        const core::fs::UniqueFd fd = std::move(*opened);
        std::uint64_t offset = 0;
        while (offset < e.size) {
            if (cancel->load()) return;
            // A line that takes nothing more for the idle time-out holds this thread no longer.
            auto waiting = channel->buffered();
            auto drained = Clock::now();
            while (waiting > k_send_buffer_max) {
                if (cancel->load()) return;
                // Woken by the line's next write, so a fast line never idles behind a fixed pause; the
                // signal is taken before the amount is read again, so a write in between is not missed.
                // Without a signal (or with one cancelled: a line going away), a short poll; either way
                // a cancel is seen within the bound.
                auto written = channel->drained();
                if (channel->buffered() > k_send_buffer_max) {
                    if (!written || (written->wait_for(std::chrono::milliseconds(50)) && !written->join()))
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                const auto now = channel->buffered();
                if (now < waiting) drained = Clock::now();
                else if (Clock::now() - drained >= stall) return fail_outgoing(channel->device, offer, "timeout", true);
                waiting = now;
            }
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk, e.size - offset)));
            const auto n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_outgoing(channel->device, offer, "local_read", true);
            if (n == 0) break;  // the file shrank: the receiver's digest check fails it
            buf.resize(static_cast<std::size_t>(n));
            if (!channel->send(Chunk{offer, e.id, offset, buf})) return fail_outgoing(channel->device, offer, "closed", false);
            offset += static_cast<std::uint64_t>(n);
            sent += static_cast<std::uint64_t>(n);
            const auto secs = std::chrono::duration<double>(Clock::now() - started).count();
            update(key, [&](TransferRecord& r) {
                r.done_bytes = sent;
                r.bytes_per_sec = secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(sent) / secs) : 0;
            }, true);
        }
        {
            // Counted before the end goes out: the receiver's FINISHED may come back at once.
            std::lock_guard lock(state().mutex);
            auto it = state().outgoing.find(offer);
            if (it == state().outgoing.end()) return;
            ++it->second.files_ended;
        }
        if (!channel->send(FileEnd{offer, e.id})) return fail_outgoing(channel->device, offer, "closed", false);
    }
}

// The sender's answer to a range read of one of its offered files.
RangeData answer_range(std::int64_t device, const RangeReq& q) {
    RangeData out{q.offer_id, q.req, {}, {}};
    OfferedFile file;
    std::uint64_t size = 0;
    bool first = false;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().outgoing.find(q.offer_id);
        if (it == state().outgoing.end() || it->second.device != device) {
            out.error = "gone";
            return out;
        }
        const auto e = std::ranges::find(it->second.entries, q.entry, &OfferEntry::id);
        const auto local = it->second.local.find(q.entry);
        if (e == it->second.entries.end() || e->dir || local == it->second.local.end() || q.offset > e->size) {
            out.error = "proto";
            return out;
        }
        file = local->second;
        size = e->size;
        first = !it->second.started;
        it->second.started = true;
    }
    if (first) update({device, "out", q.offer_id}, [](TransferRecord& r) { r.state = "running"; r.mode = "lazy"; });
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({q.length, k_max_range, size - q.offset}));
    if (want == 0) return out;
    // The offered file itself, never a link, pipe, device or other file that replaced it since.
    auto opened = open_offered(file);
    if (!opened) {
        out.error = "io";
        return out;
    }
    const core::fs::UniqueFd fd = std::move(*opened);
    out.data.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const auto n = ::pread(fd.get(), out.data.data() + got, want - got, static_cast<off_t>(q.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.data.clear();
            out.error = "io";
            return out;
        }
        if (n == 0) break;  // the file shrank since the offer
        got += static_cast<std::size_t>(n);
    }
    out.data.resize(got);
    return out;
}

void on_range_data(std::int64_t device, RangeData d) {
    std::lock_guard lock(state().mutex);
    auto it = state().ranges.find(d.req);
    // Only the device asked, for the offer asked, may answer; late or unknown answers are dropped.
    if (it == state().ranges.end() || it->second->device != device || it->second->offer != d.offer_id ||
        it->second->result)
        return;
    auto& w = *it->second;
    if (!d.error.empty()) w.result = std::unexpected(read_error_for(d.error));
    else if (d.data.size() > w.length) w.result = std::unexpected(ReadError{"proto", {}});
    else w.result = std::move(d.data);
    state().range_done.notify_all();
}

// An offer from the peer: checked, its names made safe, recorded as waiting for this user and
// delivered. Answers the refusal to send back, if any; a malformed offer is dropped unanswered.
std::optional<std::string> on_offer(std::int64_t device, Offer offer, std::uint8_t path) {
    // Entries are checked here, names made safe, so nothing later trusts the peer's text.
    FileOffer fo{device, offer.offer_id, offer.set, 0, {}, path};
    std::set<std::uint32_t> ids;
    std::map<std::uint32_t, std::size_t> dirs;  // folder id -> its depth
    for (auto& e : offer.entries) {
        if (e.id == 0 || !ids.insert(e.id).second || (e.parent != 0 && !dirs.contains(e.parent))) return std::nullopt;
        const std::size_t depth = e.parent == 0 ? 1 : dirs[e.parent] + 1;
        // A tree that deep takes a descriptor per level to remove again.
        if (depth > k_depth_max) return std::nullopt;
        if (e.dir) dirs[e.id] = depth;
        else if (e.size > std::numeric_limits<std::uint64_t>::max() - fo.total) return std::nullopt;  // sizes overflow
        else fo.total += e.size;
        e.name = fs::safe_entry_name(e.name);
        fo.entries.push_back(e);
    }
    TransferRecord r;
    r.device_id = device;
    r.offer_id = offer.offer_id;
    r.state = "offered";
    r.dir = "in";
    r.needs_start = true;
    r.total_bytes = fo.total;
    for (const auto& e : fo.entries) r.files += e.dir ? 0 : 1;
    r.name = fo.entries.empty() ? std::string{} : fo.entries.front().name;
    DeliverHandler deliver;
    {
        std::lock_guard lock(state().mutex);
        auto& st = state();
        if (st.incoming.contains({device, offer.offer_id})) return std::nullopt;
        std::size_t waiting = 0, waiting_here = 0;
        for (const auto& [key, in] : st.incoming) {
            if (in.started) continue;
            ++waiting;
            if (key.first == device) ++waiting_here;
        }
        if (waiting_here >= k_waiting_max || waiting >= k_waiting_all_max) return std::string("too_many");
        st.incoming[{device, offer.offer_id}] = Incoming{fo};
        st.records[{device, "in", offer.offer_id}] = r;
        st.ended.erase({device, "in", offer.offer_id});
        deliver = st.deliver;
        if (!deliver) {
            // Only offers still waiting stay queued for a handler.
            std::erase_if(st.undelivered, [&](const FileOffer& o) { return !st.incoming.contains({o.device_id, o.offer_id}); });
            st.undelivered.push_back(fo);
        }
    }
    // Delivered before it is announced, so a listener of the event finds the offer delivered; the
    // record goes out as it is now (the handler may have changed it already).
    if (deliver) deliver(fo);
    update({device, "in", offer.offer_id}, [](TransferRecord&) {});
    return std::nullopt;
}

// Ends the local work of a finished file: the device's sets count their silence from now on.
// Under the lock.
void end_flush_locked(std::int64_t device) {
    auto& st = state();
    if (auto it = st.flushing.find(device); it != st.flushing.end() && --it->second == 0) st.flushing.erase(it);
    const auto now = Clock::now();
    for (auto& [key, in] : st.incoming)
        if (key.first == device) in.last_heard = now;
    st.idle_changed.notify_all();
}

std::optional<std::string> finish_file(std::int64_t device, std::uint32_t offer, std::uint32_t entry_id) {
    IncomingFile part;
    std::string name;
    std::int64_t mtime = 0;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device, offer});
        if (it == state().incoming.end()) return std::nullopt;
        auto& in = it->second;
        in.last_heard = Clock::now();
        auto f = in.files.find(entry_id);
        if (f == in.files.end()) return "proto";
        const auto e = std::ranges::find(in.offer.entries, entry_id, &OfferEntry::id);
        if (f->second.written != e->size || f->second.hash->finish() != e->hash) return "hash_mismatch";
        if (!open_part(f->second)) return "disk_write_failed";
        // Flushed and moved off the lock: a slow disk holds neither other sets nor the idle watcher.
        part = std::move(f->second);
        in.files.erase(f);
        in.finishing.insert(entry_id);
        name = e->name;
        mtime = e->mtime;
        ++state().flushing[device];
    }
    const auto place = [&]() -> std::optional<std::filesystem::path> {
        if (::fsync(part.fd.get()) != 0) return std::nullopt;
        auto dest = fs::unique_dest_path(part.folder, name);
        if (!dest) return std::nullopt;
        FilesHooks hooks = files_hooks();
        if (hooks.before_move) hooks.before_move(part.temp);
        // The file written is the one put in place, whatever its part's name holds by now; a name taken
        // meanwhile is never replaced.
        for (int attempt = 0;; ++attempt) {
            const auto moved = core::fs::move_held(part.fd.get(), part.temp, *dest);
            if (moved) break;
            auto next = fs::unique_dest_path(part.folder, name);
            if (moved.error().os_errno != EEXIST || attempt > 8 || !next) return std::nullopt;
            dest = *next;
        }
        // Unmarked only under its own name: a crash before the move leaves a marked part.
        core::fs::unmark_placed(part.fd);
        return dest;
    };
    const auto dest = place();
    bool all_done = false;
    {
        std::lock_guard lock(state().mutex);
        end_flush_locked(device);
        auto it = state().incoming.find({device, offer});
        const bool live = it != state().incoming.end() && it->second.finishing.erase(entry_id) > 0;
        if (!dest) {
            // Given back to the set so that its failure removes the part; a set ended meanwhile left it.
            if (live) it->second.files.emplace(entry_id, std::move(part));
            else ::unlink(part.temp.c_str());
            return "disk_write_failed";
        }
        if (live) {
            auto& in = it->second;
            in.finished.insert(entry_id);
            std::size_t files = 0;
            for (const auto& x : in.offer.entries) files += x.dir ? 0 : 1;
            all_done = in.finished.size() == files;
            if (all_done) state().incoming.erase(it);
        }
    }
    files_finish_file(*dest, mtime, false);
    if (all_done) {
        if (auto c = channel_of(device)) c->send(Finished{offer});
        update({device, "in", offer}, [&](TransferRecord& r) { r.state = "done"; });
    }
    return std::nullopt;
}

std::optional<std::string> on_chunk(std::int64_t device, const Chunk& c) {
    std::uint64_t total = 0;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device, c.offer_id});
        if (it == state().incoming.end() || !it->second.started) return std::nullopt;
        it->second.last_heard = Clock::now();
        auto f = it->second.files.find(c.entry);
        if (f == it->second.files.end()) return "proto";
        const auto e = std::ranges::find(it->second.offer.entries, c.entry, &OfferEntry::id);
        if (c.offset != f->second.written || f->second.written + c.data.size() > e->size) return "hash_mismatch";
        for (auto& [id, other] : it->second.files)
            if (id != c.entry) other.fd = core::fs::UniqueFd();
        if (!open_part(f->second)) return "disk_write_failed";
        std::size_t n = 0;
        while (n < c.data.size()) {
            const auto put = ::write(f->second.fd.get(), c.data.data() + n, c.data.size() - n);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return "disk_write_failed";
            n += static_cast<std::size_t>(put);
        }
        f->second.hash->update(c.data);
        f->second.written += c.data.size();
        f->second.behind.wrote(f->second.fd.get(), f->second.written);
        for (const auto& [id, x] : it->second.files) total += x.written;
        for (auto id : it->second.finished) total += std::ranges::find(it->second.offer.entries, id, &OfferEntry::id)->size;
    }
    update({device, "in", c.offer_id}, [&](TransferRecord& r) { r.done_bytes = total; }, true);
    return std::nullopt;
}

void Channel::on_open(const session::ChanContext& context) {
    {
        std::lock_guard lock(mutex);
        sink = context.sink;
        channel = context.channel;
        link = context.link;
        if (context.peer.device_id != 0) device = context.peer.device_id;
    }
    std::lock_guard lock(state().mutex);
    state().channels[device] = shared_from_this();
}

ChanResult<void> Channel::on_message(std::span<const std::uint8_t> body, std::uint8_t codec) {
    if (codec != 1) return chan_fail(ChanError::text("files_codec"));
    auto records = files_decode(body);
    if (!records) return std::unexpected(records.error());
    for (auto& rec : *records) {
        if (auto* o = std::get_if<Offer>(&rec)) {
            const auto offer_id = o->offer_id;
            std::weak_ptr<session::LinkHandle> on;
            {
                std::lock_guard lock(mutex);
                on = link;
            }
            const auto on_link = on.lock();
            // Asked at every offer, whoever opened the channel: a grant taken back stops the next one.
            if (auto refused = offer_refusal(device, on_link.get())) {
                send(Cancel{offer_id, *refused});
                continue;
            }
            const auto path = on_link ? static_cast<std::uint8_t>(on_link->path()) : std::uint8_t{255};
            if (auto refused = on_offer(device, std::move(*o), path)) send(Cancel{offer_id, *refused});
        } else if (auto* a = std::get_if<Accept>(&rec)) {
            std::vector<OfferEntry> entries;
            std::map<std::uint32_t, OfferedFile> local;
            std::shared_ptr<std::atomic<bool>> cancel;
            {
                std::lock_guard lock(state().mutex);
                auto it = state().outgoing.find(a->offer_id);
                if (it == state().outgoing.end() || it->second.device != device || it->second.started) continue;
                it->second.started = true;
                it->second.pushed = true;
                entries = it->second.entries;
                local = it->second.local;
                cancel = it->second.cancel;
            }
            update({device, "out", a->offer_id}, [](TransferRecord& r) { r.state = "running"; });
            auto self = shared_from_this();
            auto ended = std::make_shared<std::atomic<bool>>(false);
            auto t = NamedThread::spawn("link-files-send", [self, offer = a->offer_id, entries, local, cancel, ended] {
                send_files(self, offer, entries, local, cancel);
                ended->store(true);
            });
            // Threads that ended are joined now: each kept one holds its stack until the exit.
            std::vector<NamedThread> finished;
            {
                std::lock_guard lock(state().mutex);
                auto& senders = state().senders;
                for (auto it = senders.begin(); it != senders.end();) {
                    if (!it->second->load()) {
                        ++it;
                        continue;
                    }
                    finished.push_back(std::move(it->first));
                    it = senders.erase(it);
                }
                if (t) senders.emplace_back(std::move(*t), std::move(ended));
            }
            for (auto& f : finished) f.join();
        } else if (auto* c = std::get_if<Chunk>(&rec)) {
            if (auto err = on_chunk(device, *c)) fail_incoming(device, c->offer_id, *err, true);
        } else if (auto* f = std::get_if<FileEnd>(&rec)) {
            if (auto err = finish_file(device, f->offer_id, f->entry)) fail_incoming(device, f->offer_id, *err, true);
        } else if (auto* x = std::get_if<Cancel>(&rec)) {
            const auto reason = x->reason.empty() ? std::string("cancelled") : x->reason;
            fail_incoming(device, x->offer_id, reason, false);
            fail_outgoing(device, x->offer_id, reason, false);
        } else if (auto* q = std::get_if<RangeReq>(&rec)) {
            if (!send(answer_range(device, *q))) return chan_fail(ChanError::closed());
        } else if (auto* rd = std::get_if<RangeData>(&rec)) {
            on_range_data(device, std::move(*rd));
        } else if (auto* d = std::get_if<Finished>(&rec)) {
            bool mine = false, early = false;
            {
                std::lock_guard lock(state().mutex);
                auto it = state().outgoing.find(d->offer_id);
                mine = it != state().outgoing.end() && it->second.device == device;
                if (mine && it->second.pushed) {
                    std::size_t files = 0;
                    for (const auto& e : it->second.entries) files += e.dir ? 0 : 1;
                    // A receiver that calls a set finished before all of it was sent did not get it.
                    early = it->second.files_ended < files;
                }
                if (mine && !early) state().outgoing.erase(it);
            }
            if (early) fail_outgoing(device, d->offer_id, "proto", true);
            else if (mine) update({device, "out", d->offer_id}, [](TransferRecord& r) { r.state = "done"; r.done_bytes = r.total_bytes; });
        }
    }
    return {};
}

void Channel::on_close(const session::CloseCause&) {
    std::vector<std::uint32_t> in, out;
    {
        std::lock_guard lock(state().mutex);
        if (auto it = state().channels.find(device); it != state().channels.end() && it->second.get() == this)
            state().channels.erase(it);
        fail_ranges_locked(device, std::nullopt, ReadError{"gone", {}});
        for (const auto& [k, v] : state().incoming)
            if (k.first == device) in.push_back(k.second);
        for (const auto& [k, v] : state().outgoing)
            if (v.device == device) out.push_back(k);
    }
    for (auto id : in) fail_incoming(device, id, "closed", false);
    for (auto id : out) fail_outgoing(device, id, "closed", false);
}

class FilesService final : public session::ChannelService {
public:
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Files); }
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(const session::PeerRecord& peer,
                                                                                     std::string_view) override {
        return std::make_unique<ChannelHandle>(std::make_shared<Channel>(peer.device_id));
    }
};

// The name an entry goes out under: its safe form, which the peer can take (a byte that is no UTF-8
// becomes U+FFFD), numbered as a free destination name is when one of its siblings already goes out
// so. Two local names that only differ where they are not UTF-8 would otherwise arrive as one, and
// a receiver that places them by name would put the one over the other.
std::string sent_name(const std::filesystem::path& p, std::set<std::string>& siblings) {
    const std::string safe = fs::safe_entry_name(p.filename().string());
    std::string name = safe;
    for (int n = 1; !siblings.insert(name).second; ++n) name = fs::fit_dest_name(safe, n);
    return name;
}

// `p` is read, `named` names the entry; a held item (`p` its descriptor's name) is the object itself,
// never a link. `checked` is the guard's path of what `p` reaches inside a held item (empty outside
// one): its files are read again by it.
void walk(const std::filesystem::path& p, const std::filesystem::path& named, std::uint32_t parent,
          std::vector<OfferEntry>& entries, std::map<std::uint32_t, OfferedFile>& local, bool& unreadable,
          std::chrono::system_clock::time_point now, std::set<std::string>& siblings,
          const std::filesystem::path& checked, bool is_held_item) {
    struct stat st {};
    if ((is_held_item ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) { unreadable = true; return; }
    if (S_ISLNK(st.st_mode)) return;
    OfferEntry e;
    e.id = static_cast<std::uint32_t>(entries.size() + 1);
    e.parent = parent;
    e.name = sent_name(named, siblings);
    e.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (S_ISDIR(st.st_mode)) {
        e.dir = true;
        entries.push_back(e);
        std::error_code ec;
        std::vector<std::filesystem::path> children;
        for (const auto& c : std::filesystem::directory_iterator(p, ec)) children.push_back(c.path());
        if (ec) { unreadable = true; return; }
        std::ranges::sort(children);
        std::set<std::string> names;
        for (const auto& c : children) {
            if (entries.size() > k_max_entries) return;
            walk(c, c, e.id, entries, local, unreadable, now, names,
                 checked.empty() ? checked : checked / c.filename(), false);
        }
    } else if (S_ISREG(st.st_mode)) {
        // A file offered before and unchanged since is not read again.
        auto digest = offered_file_digest(p, st, now);
        if (!digest) { unreadable = true; return; }
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.hash = *digest;
        entries.push_back(e);
        local[e.id] = checked.empty() ? OfferedFile{p, st.st_dev, st.st_ino, false}
                                      : OfferedFile{checked, st.st_dev, st.st_ino, true};
    }
}

}  // namespace

nlohmann::ordered_json transfer_json(const TransferRecord& r) {
    using J = nlohmann::ordered_json;
    const auto opt = [](const std::optional<std::string>& s) { return s ? J(*s) : J(nullptr); };
    // A peer's cancel names its own reason: the row shows it as it shows a name from outside, cut and
    // with every hidden, bidi or line-breaking character written as its code.
    const auto error = r.error ? J(dialog_text_cut(*r.error, k_error_chars)) : J(nullptr);
    return {{"deviceId", r.device_id}, {"offerId", r.offer_id}, {"state", r.state}, {"files", r.files},
            {"doneBytes", r.done_bytes}, {"totalBytes", r.total_bytes}, {"bytesPerSec", r.bytes_per_sec},
            {"error", error}, {"dir", r.dir}, {"mode", r.mode}, {"peerName", r.peer_name}, {"name", r.name},
            {"path", opt(r.path)}, {"needsStart", r.needs_start}, {"dest", opt(r.dest)}, {"notice", opt(r.notice)}};
}

void files_set_hooks(FilesHooks hooks) {
    std::lock_guard lock(state().mutex);
    state().hooks = std::move(hooks);
}

FilesHooks files_hooks() {
    std::lock_guard lock(state().mutex);
    return state().hooks;
}

void set_deliver(DeliverHandler handler) {
    std::vector<FileOffer> waiting;
    {
        std::lock_guard lock(state().mutex);
        state().deliver = handler;
        if (handler) waiting.swap(state().undelivered);
        std::erase_if(waiting, [](const FileOffer& o) { return !state().incoming.contains({o.device_id, o.offer_id}); });
    }
    for (const auto& o : waiting) handler(o);
}

std::shared_ptr<session::ChannelService> files_channel_service() { return std::make_shared<FilesService>(); }

std::expected<std::uint32_t, std::string> files_offer(std::int64_t device_id, const std::vector<std::filesystem::path>& paths) {
    std::vector<OfferItem> items;
    items.reserve(paths.size());
    for (const auto& p : paths) items.push_back({p, p, nullptr});
    return files_offer_items(device_id, items);
}

std::expected<std::uint32_t, std::string> files_offer_items(std::int64_t device_id, const std::vector<OfferItem>& items) {
    if (items.empty()) return std::unexpected("files_empty");
    std::vector<OfferEntry> entries;
    std::map<std::uint32_t, OfferedFile> local;
    bool unreadable = false;
    std::function<std::chrono::system_clock::time_point()> wall;
    {
        std::lock_guard lock(state().mutex);
        wall = state().hooks.wall;
    }
    const auto now = wall ? wall() : std::chrono::system_clock::now();
    std::set<std::string> top;
    for (const auto& item : items)
        walk(item.read, item.named, 0, entries, local, unreadable, now, top, item.hold ? item.checked : std::filesystem::path(),
             item.hold != nullptr);
    if (unreadable) return std::unexpected("files_unreadable");
    if (entries.empty()) return std::unexpected("files_empty");
    if (entries.size() > k_max_entries) return std::unexpected("files_too_many");
    auto channel = open_channel(device_id);
    if (!channel) return std::unexpected(channel.error());
    const auto offer_id = state().next_offer.fetch_add(1);
    TransferRecord r;
    r.device_id = device_id;
    r.offer_id = offer_id;
    r.state = "offered";
    r.dir = "out";
    r.name = entries.front().name;
    for (const auto& e : entries) {
        r.files += e.dir ? 0 : 1;
        r.total_bytes += e.size;
    }
    std::vector<std::uint32_t> oldest;
    {
        std::lock_guard lock(state().mutex);
        state().outgoing[offer_id] = Outgoing{device_id, entries, local};
        state().records[{device_id, "out", offer_id}] = r;
        // The older offers, in the order they were made: those never answered go first, ones being
        // received (a lazy paste runs one at a time) only when every one of them has started.
        std::vector<std::uint32_t> idle, started;
        for (const auto& [id, o] : state().outgoing)
            if (o.device == device_id && id != offer_id) (o.started ? started : idle).push_back(id);
        const auto total = idle.size() + started.size() + 1;
        if (total > k_outgoing_max) {
            idle.insert(idle.end(), started.begin(), started.end());
            oldest.assign(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(total - k_outgoing_max));
        }
    }
    for (const auto id : oldest) fail_outgoing(device_id, id, "too_many", true);
    if (!(*channel)->send(Offer{offer_id, 1, entries})) {
        fail_outgoing(device_id, offer_id, "transport_error", false);
        return std::unexpected("transport_error");
    }
    emit_record(r);
    return offer_id;
}

std::optional<std::string> files_start_transfer(std::int64_t device_id, std::uint32_t offer_id) {
    std::optional<std::filesystem::path> dest;
    {
        std::lock_guard lock(state().mutex);
        if (!state().incoming.contains({device_id, offer_id})) return "files_no_transfer";
        if (state().hooks.download_dir) dest = state().hooks.download_dir();
    }
    if (!dest) {
        if (auto host = ctx::core_host()) dest = host->env_download_dir();
        if (dest && dest->empty()) dest.reset();
    }
    if (!dest) return "no_download_dir";
    // Held with no link followed on its way: everything of the set is made through this descriptor.
    auto base = core::fs::open_link_free(*dest);
    if (!base) return "files_failed";
    const auto base_hold = std::make_shared<const core::fs::UniqueFd>(std::move(*base));
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device_id, offer_id});
        if (it == state().incoming.end()) return "files_no_transfer";
        auto& in = it->second;
        if (in.started) return std::nullopt;
        in.base = base_hold;
        for (const auto& e : in.offer.entries) {
            const auto parent_hold = e.parent == 0 ? base_hold : in.held[e.parent];
            if (!parent_hold) {
                cleanup_incoming(in);
                return "files_failed";
            }
            const auto parent = core::fs::held_name(parent_hold->get());
            if (e.dir) {
                auto free = fs::unique_dest_path(parent, e.name);
                if (!free || ::mkdir(free->c_str(), 0755) != 0) {
                    cleanup_incoming(in);
                    return "files_failed";
                }
                in.folders[e.id] = *free;
                // The folder just made, never a link put under its name since.
                core::fs::UniqueFd made(::open(free->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!made.valid()) {
                    cleanup_incoming(in);
                    return "files_failed";
                }
                in.held[e.id] = std::make_shared<const core::fs::UniqueFd>(std::move(made));
            } else {
                IncomingFile f;
                f.folder = parent;
                f.folder_hold = parent_hold;
                // The peer is in the name: two peers' sets can carry the same numbers.
                f.temp = parent / fmt::format(".velorn-{}-{}-{}.part", device_id, offer_id, e.id);
                // Offer numbers start again with every run of the sender: a part that a crash of an
                // earlier run of this application left under the name frees it.
                (void)core::fs::remove_orphaned_part(f.temp);
                f.fd = core::fs::UniqueFd(::open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
                if (!f.fd.valid()) {
                    cleanup_incoming(in);
                    return "files_failed";
                }
                core::fs::mark_part_owner(f.fd.get());
                struct stat st {};
                if (::fstat(f.fd.get(), &st) != 0) {
                    f.fd = core::fs::UniqueFd();
                    ::unlink(f.temp.c_str());
                    cleanup_incoming(in);
                    return "files_failed";
                }
                f.dev = st.st_dev;
                f.ino = st.st_ino;
                f.fd = core::fs::UniqueFd();  // the name is taken; opened again when its bytes come
                in.files.emplace(e.id, std::move(f));
            }
        }
        in.started = true;
        // A sender that goes quiet would hold the set and its parts for ever.
        in.pushed = !in.files.empty();
        in.last_heard = Clock::now();
        if (in.pushed) {
            idle_watch_start_locked();
            state().idle_changed.notify_all();
        }
    }
    update({device_id, "in", offer_id}, [&](TransferRecord& r) {
        r.state = "running";
        r.needs_start = false;
        r.dest = dest->string();
    });
    // An offer without files is complete as soon as its folders exist.
    bool empty = false;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device_id, offer_id});
        empty = it != state().incoming.end() && it->second.files.empty();
        if (empty) state().incoming.erase(it);
    }
    auto c = channel_of(device_id);
    if (!c || !c->send(Accept{offer_id})) {
        fail_incoming(device_id, offer_id, "closed", false);
        return "files_failed";
    }
    if (empty) {
        c->send(Finished{offer_id});
        update({device_id, "in", offer_id}, [](TransferRecord& r) { r.state = "done"; });
    }
    return std::nullopt;
}

void files_cancel(std::int64_t device_id, std::uint32_t offer_id, const std::optional<std::string>& dir) {
    if (!dir || *dir == "in") fail_incoming(device_id, offer_id, "cancelled", true);
    if (!dir || *dir == "out") {
        bool mine = false;
        {
            std::lock_guard lock(state().mutex);
            auto it = state().outgoing.find(offer_id);
            mine = it != state().outgoing.end() && it->second.device == device_id;
        }
        if (mine) fail_outgoing(device_id, offer_id, "cancelled", true);
    }
}

void files_end_refused_sets(std::int64_t device_id) {
    // Each device's sets with its channel, asked without the lock. A channel the peer opened is the
    // consent ledger's to close (its close ends the sets "closed"); one without a channel is ended by
    // that channel's close already.
    std::map<std::int64_t, std::pair<std::vector<std::uint32_t>, std::shared_ptr<Channel>>> devices;
    {
        std::lock_guard lock(state().mutex);
        for (const auto& [key, in] : state().incoming)
            if (device_id == 0 || key.first == device_id) devices[key.first].first.push_back(key.second);
        for (auto& [device, sets] : devices)
            if (auto it = state().channels.find(device); it != state().channels.end()) sets.second = it->second;
    }
    for (const auto& [device, sets] : devices) {
        if (!sets.second) continue;
        std::shared_ptr<session::LinkHandle> link;
        {
            std::lock_guard lock(sets.second->mutex);
            if (!sets.second->opened_here) continue;
            link = sets.second->link.lock();
        }
        const auto refused = offer_refusal(device, link.get());
        if (!refused) continue;
        for (const auto offer : sets.first) fail_incoming(device, offer, *refused, true);
    }
}

std::vector<TransferRecord> files_transfers_list() {
    std::lock_guard lock(state().mutex);
    std::vector<TransferRecord> out;
    for (const auto& [k, r] : state().records) out.push_back(r);
    return out;
}

void files_stop_all() {
    // Every live transfer ends as cancelled: the peer hears it, partial files are removed, and no
    // record is left to read as running or done.
    std::vector<std::pair<std::int64_t, std::uint32_t>> live_in, live_out;
    {
        std::lock_guard lock(state().mutex);
        for (const auto& [k, v] : state().incoming) live_in.push_back(k);
        for (const auto& [id, o] : state().outgoing) live_out.emplace_back(o.device, id);
    }
    for (const auto& [device, offer] : live_in) fail_incoming(device, offer, "cancelled", true);
    for (const auto& [device, offer] : live_out) fail_outgoing(device, offer, "cancelled", true);
    std::optional<NamedThread> idle_watch;
    {
        std::lock_guard lock(state().mutex);
        state().idle_stop = true;
        idle_watch.swap(state().idle_watch);
    }
    state().idle_changed.notify_all();
    if (idle_watch) idle_watch->join();
    std::vector<std::pair<NamedThread, std::shared_ptr<std::atomic<bool>>>> senders;
    {
        std::lock_guard lock(state().mutex);
        for (auto& [id, o] : state().outgoing) o.cancel->store(true);
        for (auto& [k, in] : state().incoming) cleanup_incoming(in);
        state().outgoing.clear();
        state().incoming.clear();
        state().records.clear();
        state().last_emit.clear();
        state().ended.clear();
        state().channels.clear();
        state().undelivered.clear();
        state().idle_stop = false;
        senders.swap(state().senders);
    }
    for (auto& [t, ended] : senders) t.join();
}

}  // namespace velorn::core::link::chan::files

namespace velorn::core::link::chan::files {

RangeRead::RangeRead(RangeRead&& other) noexcept
    : m_req(std::exchange(other.m_req, 0)), m_wait(std::move(other.m_wait)) {}

RangeRead& RangeRead::operator=(RangeRead&& other) noexcept {
    if (this != &other) {
        forget();
        m_req = std::exchange(other.m_req, 0);
        m_wait = std::move(other.m_wait);
    }
    return *this;
}

RangeRead::~RangeRead() { forget(); }

void RangeRead::forget() {
    if (m_req == 0) return;
    std::lock_guard lock(state().mutex);
    state().ranges.erase(std::exchange(m_req, 0));
}

std::expected<RangeRead, ReadError> files_receive_ask(std::int64_t device_id, std::uint32_t offer_id,
                                                      std::uint32_t entry_id, std::uint64_t offset,
                                                      std::uint32_t length) {
    auto wait = std::make_shared<RangeWait>();
    wait->device = device_id;
    wait->offer = offer_id;
    RangeRead read;
    std::uint32_t req = 0;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device_id, offer_id});
        if (it == state().incoming.end()) return std::unexpected(ReadError{"gone", {}});
        const auto& entries = it->second.offer.entries;
        const auto e = std::ranges::find(entries, entry_id, &OfferEntry::id);
        if (e == entries.end() || e->dir || offset > e->size) return std::unexpected(ReadError{"proto", {}});
        wait->length = static_cast<std::uint32_t>(std::min<std::uint64_t>({length, k_max_range, e->size - offset}));
        if (wait->length == 0) {
            wait->result = std::vector<std::uint8_t>{};
            read.m_wait = std::move(wait);
            return read;
        }
        req = state().next_range.fetch_add(1);
        state().ranges[req] = wait;
    }
    read.m_req = req;
    read.m_wait = wait;
    auto c = channel_of(device_id);
    if (!c || !c->send(RangeReq{offer_id, req, entry_id, offset, wait->length}))
        return std::unexpected(ReadError{"gone", {}});  // `read` forgets the request
    return read;
}

std::expected<std::vector<std::uint8_t>, ReadError> files_receive_wait(RangeRead& read,
                                                                        std::chrono::milliseconds timeout) {
    if (!read.m_wait) return std::unexpected(ReadError{"proto", {}});
    std::unique_lock lock(state().mutex);
    auto& wait = *read.m_wait;
    const bool answered = state().range_done.wait_for(lock, timeout, [&] { return wait.result.has_value(); });
    if (read.m_req != 0) state().ranges.erase(std::exchange(read.m_req, 0));
    if (!answered) return std::unexpected(ReadError{"timeout", {}});
    auto result = std::move(*wait.result);
    wait.result.reset();
    read.m_wait.reset();
    return result;
}

std::expected<std::vector<std::uint8_t>, ReadError> files_receive(std::int64_t device_id, std::uint32_t offer_id,
                                                                   std::uint32_t entry_id, std::uint64_t offset,
                                                                   std::uint32_t length, std::chrono::milliseconds timeout) {
    auto read = files_receive_ask(device_id, offer_id, entry_id, offset, length);
    if (!read) return std::unexpected(read.error());
    return files_receive_wait(*read, timeout);
}

std::optional<FileOffer> files_claim_receive(std::int64_t device_id, std::uint32_t offer_id) {
    std::optional<FileOffer> offer;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device_id, offer_id});
        if (it == state().incoming.end() || it->second.started) return std::nullopt;
        it->second.started = true;
        offer = it->second.offer;
    }
    update({device_id, "in", offer_id}, [](TransferRecord& r) {
        r.state = "running";
        r.mode = "eager";
        r.needs_start = false;
    });
    return offer;
}

bool files_receiving(std::int64_t device_id, std::uint32_t offer_id) {
    std::lock_guard lock(state().mutex);
    return state().incoming.contains({device_id, offer_id});
}

void files_update_record(std::int64_t device_id, const std::string& dir, std::uint32_t offer_id,
                         const std::function<void(TransferRecord&)>& change, bool progress) {
    update({device_id, dir, offer_id}, change, progress);
}

void files_mark_lazy(std::int64_t device_id, std::uint32_t offer_id) {
    update({device_id, "in", offer_id}, [](TransferRecord& r) {
        r.mode = "lazy";
        r.needs_start = false;
        r.state = "running";
    });
}

void files_publish_state(std::int64_t device_id, const std::string& dir, std::uint32_t offer_id, const std::string& st,
                         const std::optional<std::string>& error) {
    update({device_id, dir, offer_id}, [&](TransferRecord& r) {
        r.state = st;
        r.error = error;
    });
}

void files_transfer_remove(std::int64_t device_id, std::uint32_t offer_id) {
    std::optional<TransferRecord> record;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().incoming.find({device_id, offer_id});
        if (it == state().incoming.end()) return;
        cleanup_incoming(it->second);
        state().incoming.erase(it);
        fail_ranges_locked(device_id, offer_id, ReadError{"cancelled", {}});
        if (auto r = state().records.find({device_id, "in", offer_id}); r != state().records.end()) record = r->second;
    }
    auto c = channel_of(device_id);
    if (!c) return;
    // Only a transfer its receiver called done is finished for the sender; anything else is a failure.
    if (record && record->state == "done") c->send(Finished{offer_id});
    else c->send(Cancel{offer_id, record && record->error ? *record->error : std::string("cancelled")});
}

std::expected<ClipboardOffer, std::string> files_offer_clipboard(const std::vector<std::filesystem::path>& paths,
                                                                 std::int64_t device_id, bool error_if_empty) {
    if (paths.empty()) {
        if (error_if_empty) return std::unexpected("files_empty");
        return ClipboardOffer{};
    }
    for (const auto& p : paths)
        if (!p.is_absolute()) return std::unexpected("files_unreadable");
    auto offer = files_offer(device_id, paths);
    if (!offer) return std::unexpected(offer.error());
    return ClipboardOffer{true, *offer};
}

void files_finish_file(const std::filesystem::path& path, std::int64_t mtime_ms, bool folder) {
    (void)folder;  // folders and files alike
    if (mtime_ms < 1) return;
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(mtime_ms / 1000), static_cast<long>((mtime_ms % 1000) * 1'000'000)}};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool files_free_name(std::filesystem::path& path) {
    // The name cut as a destination's is, whether or not it is taken.
    path = path.parent_path() / fs::fit_dest_name(path.filename().string());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
    auto free = fs::unique_dest_path(path.parent_path(), path.filename().string());
    if (!free) return false;
    path = *free;
    return true;
}

}  // namespace velorn::core::link::chan::files
