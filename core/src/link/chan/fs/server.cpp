#include "core/src/link/chan/fs/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/src/base/thread.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/link/chan/fs/beneath.hpp"
#include "core/src/link/chan/fs/share_paths.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::chan::fs {

namespace {

// The memory a queued request holds: the record and the texts and data it carries.
std::size_t record_bytes(const FsRecord& r) {
    return sizeof(FsRecord) + std::visit(
                                  [](const auto& v) -> std::size_t {
                                      std::size_t n = 0;
                                      if constexpr (requires { v.drive; }) n += v.drive.capacity();
                                      if constexpr (requires { v.path; }) n += v.path.capacity();
                                      if constexpr (requires { v.from; }) n += v.from.capacity() + v.to.capacity();
                                      if constexpr (requires { v.data; }) n += v.data.capacity();
                                      if constexpr (requires { v.drive_bytes; }) n += v.drive_bytes.capacity();
                                      return n;
                                  },
                                  r);
}

// A request whose texts the worker would refuse anyway: answered at intake, never queued.
std::optional<FsCode> intake_refusal(const FsRecord& r) {
    return std::visit(
        [](const auto& v) -> std::optional<FsCode> {
            if constexpr (requires { v.drive; })
                if (v.drive.size() > k_drive_id_max) return FsCode::Gone;
            if constexpr (requires { v.drive_bytes; })
                if (v.drive_bytes.size() > k_drive_id_max) return FsCode::Gone;
            if constexpr (requires { v.path; })
                if (v.path.size() > k_share_path_max) return FsCode::Escape;
            if constexpr (requires { v.from; })
                if (v.from.size() > k_share_path_max || v.to.size() > k_share_path_max) return FsCode::Escape;
            return std::nullopt;
        },
        r);
}

// What one peer device holds across all the channels it opened: one token bucket, one bound on
// queued requests and bytes, and the number of its serving channels (each with a worker thread).
struct PeerLoad {
    std::mutex mutex;
    double tokens = k_bucket_size;
    std::optional<std::chrono::steady_clock::time_point> last_refill;
    std::size_t queued = 0;
    std::size_t queued_bytes = 0;
    std::size_t channels = 0;

    bool take_token(std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(mutex);
        const double secs = last_refill ? std::chrono::duration<double>(now - *last_refill).count() : 0.0;
        tokens = std::min(tokens + std::max(secs, 0.0) * k_bucket_size, k_bucket_size);
        last_refill = now;
        if (tokens < 1.0) return false;
        tokens -= 1.0;
        return true;
    }
    bool reserve(std::size_t bytes) {
        std::lock_guard lock(mutex);
        if (queued >= k_queue_max || queued_bytes + bytes > k_queue_bytes_max) return false;
        ++queued;
        queued_bytes += bytes;
        return true;
    }
    void release(std::size_t bytes) {
        std::lock_guard lock(mutex);
        --queued;
        queued_bytes -= bytes;
    }
    // Counts one more channel unless the peer holds `max` already.
    bool add_channel(std::size_t max = std::numeric_limits<std::size_t>::max()) {
        std::lock_guard lock(mutex);
        if (channels >= max) return false;
        ++channels;
        return true;
    }
    void drop_channel() {
        std::lock_guard lock(mutex);
        --channels;
    }
};

std::mutex g_load_mutex;
std::map<std::int64_t, std::weak_ptr<PeerLoad>> g_loads;

std::shared_ptr<PeerLoad> peer_load(std::int64_t device_id) {
    std::lock_guard lock(g_load_mutex);
    std::erase_if(g_loads, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = g_loads[device_id];
    auto load = slot.lock();
    if (!load) {
        load = std::make_shared<PeerLoad>();
        slot = load;
    }
    return load;
}

// What the intake and the worker of one channel share.
struct ServerShared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<FsRecord> queue;
    bool queue_closed = false;
    std::atomic<bool> closed{false};
    std::shared_ptr<PeerLoad> load;
    std::shared_ptr<session::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::int64_t peer = 0;
    std::weak_ptr<session::LinkHandle> link;  // the session the channel is on

    void close_queue() {
        {
            std::lock_guard lock(mutex);
            queue_closed = true;
        }
        wake.notify_all();
    }
};

// Open channels by peer, for closing them when a grant is taken away.
std::mutex g_open_mutex;
std::vector<std::weak_ptr<ServerShared>> g_open;

void register_open(const std::shared_ptr<ServerShared>& shared) {
    std::lock_guard lock(g_open_mutex);
    std::erase_if(g_open, [](const auto& w) { return w.expired(); });
    g_open.push_back(shared);
}

struct Watch {
    std::string drive, path;
    std::uint64_t stamp = 0;
};

struct OpenUpload {
    std::string drive;
    core::fs::UniqueFd fd;
};

// A folder's listing as one share's root sees it: a link is listed only while its target stays in
// that share, so the same folder seen through another share may list other entries.
struct ListingCache {
    std::filesystem::path root;
    std::filesystem::path folder;
    std::uint64_t generation = 0;
    FolderListing entries;
};

using Done = std::expected<void, FsCode>;
Done code(FsCode c) { return std::unexpected(c); }

class FsServer {
public:
    FsServer(std::shared_ptr<ServerShared> shared, std::shared_ptr<drive::DriveStore> drives,
             std::chrono::milliseconds tick)
        : m_shared(std::move(shared)), m_drives(std::move(drives)), m_tick(tick), m_generation(m_drives->generation()) {}

    void run() {
        auto next_tick = std::chrono::steady_clock::now();
        std::minstd_rand coin(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        for (;;) {
            std::optional<FsRecord> request;
            bool tick = false;
            {
                std::unique_lock lock(m_shared->mutex);
                m_shared->wake.wait_until(lock, next_tick, [&] { return !m_shared->queue.empty() || m_shared->queue_closed; });
                const bool tick_due = std::chrono::steady_clock::now() >= next_tick;
                const bool have = !m_shared->queue.empty() && !m_shared->queue_closed;
                if (m_shared->queue_closed) break;
                if (tick_due && (!have || coin() % 2 == 0)) {
                    tick = true;
                } else if (have) {
                    request = std::move(m_shared->queue.front());
                    m_shared->queue.pop_front();
                }
            }
            if (tick) {
                next_tick = std::chrono::steady_clock::now() + m_tick;
                on_tick();
                continue;
            }
            if (!request) continue;
            m_shared->load->release(record_bytes(*request));
            if (m_shared->closed.load()) break;
            refresh();
            const auto id = fs_record_id(*request).value_or(0);
            if (auto r = handle(*request); !r) send(ErrorAns{id, static_cast<std::uint8_t>(r.error())});
            if (m_shared->closed.load()) break;
        }
        // Nothing more is queued here; what was is dropped and its room goes back to the peer.
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->queue_closed = true;
            for (const auto& r : m_shared->queue) m_shared->load->release(record_bytes(r));
            m_shared->queue.clear();
        }
        m_open.clear();
        m_watches.clear();
        m_cache.reset();
    }

private:
    bool send(FsRecord record) {
        const std::vector<FsRecord> one{std::move(record)};
        return m_shared->sink->send(m_shared->channel, k_fs_codec, fs_encode_all(one)).has_value();
    }

    void changed_notice(const std::string& drive, const std::string& path) {
        send(ChangedNote{drive, fs_changed_parent(path)});
    }

    std::expected<drive::ResolvedDrive, FsCode> drive_root(const std::string& drive, bool writing) {
        auto r = m_drives->resolve(drive);
        if (!r) return std::unexpected(FsCode::Gone);
        if (writing && !r->writable) return std::unexpected(FsCode::ReadOnly);
        return *r;
    }

    void refresh() {
        const auto g = m_drives->generation();
        if (g == m_generation) return;
        m_generation = g;
        std::erase_if(m_open, [&](const auto& kv) { return !m_drives->resolve(kv.second.drive); });
        m_cache.reset();
        std::erase_if(m_watches, [&](const Watch& w) { return !m_drives->resolve(w.drive); });
    }

    std::uint64_t stamp(const std::string& drive, const std::string& path) {
        auto d = m_drives->resolve(drive);
        if (!d) return 0;
        auto root = ShareRoot::open(d->root, d->root_id);
        auto p = share_resolve(d->root, path);
        if (!root || !p) return 0;
        auto st = root->stat(p->rel);
        return st ? fs_mtime_ms(*st) : 0;
    }

    void on_tick() {
        refresh();
        for (auto& w : m_watches) {
            const auto s = stamp(w.drive, w.path);
            if (s == w.stamp) continue;
            w.stamp = s;
            m_cache.reset();
            send(ChangedNote{w.drive, w.path});
        }
    }

    Done handle(FsRecord& record) {
        return std::visit(
            [&](auto& v) -> Done {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, ListReq>) return list(v);
                else if constexpr (std::is_same_v<T, StatReq>) return stat(v);
                else if constexpr (std::is_same_v<T, WatchReq>) return watch(v);
                else if constexpr (std::is_same_v<T, ReadReq>) return read(v);
                else if constexpr (std::is_same_v<T, WriteReq>) return write(v);
                else if constexpr (std::is_same_v<T, MkdirReq>) return mkdir(v);
                else if constexpr (std::is_same_v<T, RenameReq>) return rename(v);
                else if constexpr (std::is_same_v<T, DeleteReq>) return remove(v);
                else if constexpr (std::is_same_v<T, EjectReq>) return eject(v);
                else return {};
            },
            record);
    }

    struct Target {
        drive::ResolvedDrive drive;
        ShareRoot root;
        SharePath path;
    };
    std::expected<Target, FsCode> target(const std::string& drive, const std::string& path, bool writing,
                                         bool new_entry = false) {
        auto d = drive_root(drive, writing);
        if (!d) return std::unexpected(d.error());
        auto p = new_entry ? share_resolve_new(d->root, path) : share_resolve(d->root, path);
        if (!p) return std::unexpected(p.error());
        auto root = ShareRoot::open(d->root, d->root_id);
        if (!root) return std::unexpected(root.error());
        return Target{std::move(*d), std::move(*root), std::move(*p)};
    }

    Done list(const ListReq& r) {
        auto t = target(r.drive, r.path, false);
        if (!t) return code(t.error());
        // Later pages are cut from the cached listing in place: a copy per page would make a large
        // folder's listing quadratic.
        if (r.cursor == 0 || !m_cache || m_cache->folder != t->path.local || m_cache->root != t->drive.root ||
            m_cache->generation != m_generation) {
            auto scanned = t->root.scan(t->path.rel);
            if (!scanned) return code(scanned.error());
            m_cache = ListingCache{t->drive.root, t->path.local, m_generation, std::move(*scanned)};
        }
        auto page = fs_list_page(m_cache->entries, r.cursor);
        if (!send(EntriesAns{r.id, std::move(page.page), page.next})) return code(FsCode::Io);
        return {};
    }

    Done stat(const StatReq& r) {
        auto t = target(r.drive, r.path, false);
        if (!t) return code(t.error());
        auto st = t->root.stat(t->path.rel);
        if (!st) return code(st.error());
        std::string_view p = r.path;
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        const auto slash = p.find_last_of('/');
        std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
        if (!send(EntriesAns{r.id, {fs_entry_from_stat(std::move(name), *st)}, 0})) return code(FsCode::Io);
        return {};
    }

    Done watch(const WatchReq& r) {
        auto t = target(r.drive, r.path, false);
        if (!t) return code(t.error());
        std::erase_if(m_watches, [&](const Watch& w) { return w.drive == r.drive && w.path == r.path; });
        if (r.on) {
            if (m_watches.size() >= 16) m_watches.erase(m_watches.begin());
            auto st = t->root.stat(t->path.rel);
            m_watches.push_back({r.drive, r.path, st ? fs_mtime_ms(*st) : 0});
        }
        if (!send(OkAns{r.id})) return code(FsCode::Io);
        return {};
    }

    Done read(const ReadReq& r) {
        auto t = target(r.drive, r.path, false);
        if (!t) return code(t.error());
        // A pipe or device on the drive is refused without being opened.
        auto fd = t->root.open_regular(t->path.rel, O_RDONLY);
        if (!fd) return code(fd.error());
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return code(fs_io_code(errno));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (r.offset >= size) {
            if (!send(DataAns{r.id, r.offset, {}, true})) return code(FsCode::Io);
            return {};
        }
        if (r.length == 0) {
            // Answered, so that a client never waits on a request that has nothing to send.
            if (!send(DataAns{r.id, r.offset, {}, false})) return code(FsCode::Io);
            return {};
        }
        const std::uint64_t end = std::min<std::uint64_t>(r.offset + std::min(r.length, k_read_max), size);
        std::uint64_t pos = r.offset;
        std::uint32_t counter = 0;
        std::vector<std::uint8_t> buf;
        while (pos < end) {
            while (m_shared->sink->buffered(m_shared->channel) > k_send_buffer_max) {
                if (m_shared->closed.load()) return {};
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (m_shared->closed.load()) return {};
            if (++counter % 16 == 0 && !m_drives->resolve(r.drive)) return code(FsCode::Gone);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, k_data_chunk));
            buf.resize(want);
            std::size_t n = 0;
            while (n < want) {
                const auto got = ::pread(fd->get(), buf.data() + n, want - n, static_cast<off_t>(pos + n));
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return code(m_drives->resolve(r.drive) ? fs_io_code(errno) : FsCode::Gone);
                }
                if (got == 0) break;
                n += static_cast<std::size_t>(got);
            }
            buf.resize(n);
            const bool last = n < want || pos + n >= size;
            if (!send(DataAns{r.id, pos, buf, last})) return code(FsCode::Io);
            pos += n;
            if (n < want) break;
        }
        return {};
    }

    Done write(WriteReq& r) {
        auto t = target(r.drive, r.path, true);
        if (!t) return code(t.error());
        if (t->path.is_root()) return code(FsCode::Denied);
        const auto key = t->path.local.string();
        std::optional<OpenUpload> entry;
        if (auto it = m_open.find(key); it != m_open.end()) {
            entry = std::move(it->second);
            m_open.erase(it);
        }
        if (!entry || r.offset == 0) {
            entry.reset();
            // Folders, pipes and devices are refused without being opened.
            auto fd = r.offset == 0 ? t->root.open_regular(t->path.rel, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                    : t->root.open_regular(t->path.rel, O_WRONLY);
            if (!fd) return code(fd.error());
            entry = OpenUpload{r.drive, std::move(*fd)};
        }
        // Chunks follow each other: one that leaves a gap would make the file system fill it (FAT
        // writes the zeros out) on the strength of one small request.
        if (r.offset != 0) {
            struct stat st {};
            if (::fstat(entry->fd.get(), &st) != 0) return code(fs_io_code(errno));
            if (r.offset > static_cast<std::uint64_t>(st.st_size)) return code(FsCode::Io);
        }
        std::size_t n = 0;
        while (n < r.data.size()) {
            const auto put = ::pwrite(entry->fd.get(), r.data.data() + n, r.data.size() - n, static_cast<off_t>(r.offset + n));
            if (put < 0) {
                if (errno == EINTR) continue;
                return code(fs_io_code(errno));
            }
            n += static_cast<std::size_t>(put);
        }
        if (!r.last) {
            if (m_open.size() >= 4) m_open.clear();
            m_open.emplace(key, std::move(*entry));
        }
        m_cache.reset();
        if (!send(OkAns{r.id})) return code(FsCode::Io);
        if (r.offset == 0 || r.last) changed_notice(r.drive, r.path);
        return {};
    }

    Done mkdir(const MkdirReq& r) {
        auto t = target(r.drive, r.path, true);
        if (!t) return code(t.error());
        if (t->path.is_root()) return code(FsCode::Denied);
        if (auto made = t->root.mkdir(t->path.rel); !made) return code(made.error());
        m_cache.reset();
        if (!send(OkAns{r.id})) return code(FsCode::Io);
        changed_notice(r.drive, r.path);
        return {};
    }

    Done rename(const RenameReq& r) {
        auto from = target(r.drive, r.from, true, true);
        if (!from) return code(from.error());
        auto to = share_resolve_new(from->drive.root, r.to);
        if (!to) return code(to.error());
        m_open.erase(from->path.local.string());
        if (auto moved = from->root.rename(from->path.rel, to->rel); !moved) return code(moved.error());
        m_cache.reset();
        if (!send(OkAns{r.id})) return code(FsCode::Io);
        changed_notice(r.drive, r.from);
        changed_notice(r.drive, r.to);
        return {};
    }

    Done remove(const DeleteReq& r) {
        auto t = target(r.drive, r.path, true, true);
        if (!t) return code(t.error());
        m_open.erase(t->path.local.string());
        if (auto gone = t->root.remove(t->path.rel); !gone) return code(gone.error());
        m_cache.reset();
        if (!send(OkAns{r.id})) return code(FsCode::Io);
        changed_notice(r.drive, r.path);
        return {};
    }

    Done eject(const EjectReq& r) {
        if (!is_utf8(r.drive_bytes)) return code(FsCode::Io);
        if (auto d = drive_root(r.drive_bytes, true); !d) return code(d.error());
        std::erase_if(m_open, [&](const auto& kv) { return kv.second.drive == r.drive_bytes; });
        if (auto err = m_drives->eject(r.drive_bytes)) {
            if (*err == "fs_gone") return code(FsCode::Gone);
            if (*err == "eject_busy") return code(FsCode::Denied);
            return code(FsCode::Io);
        }
        if (!send(OkAns{r.id})) return code(FsCode::Io);
        return {};
    }

    std::shared_ptr<ServerShared> m_shared;
    std::shared_ptr<drive::DriveStore> m_drives;
    std::chrono::milliseconds m_tick;
    std::uint64_t m_generation;
    std::vector<Watch> m_watches;
    std::optional<ListingCache> m_cache;
    std::map<std::string, OpenUpload> m_open;
};

class FsServerHandler final : public session::ChanHandler {
public:
    // `load`: the peer's, with this channel already counted in it; none: found when the channel opens.
    FsServerHandler(FsServerOptions options, std::shared_ptr<PeerLoad> load)
        : m_options(std::move(options)),
          m_clock(m_options.clock ? m_options.clock : &SystemClock::instance()),
          m_load(std::move(load)),
          m_counted(m_load != nullptr) {
        if (!m_options.drives) m_options.drives = drive::drive_store();
    }

    ~FsServerHandler() override {
        stop();
        for (auto& t : m_threads) t.join();
    }

    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Fs); }

    void on_open(const session::ChanContext& context) override {
        if (m_subscription) m_options.drives->unsubscribe(*m_subscription);
        m_subscription = m_options.drives->subscribe(context.sink, context.channel);
        const std::vector<FsRecord> list{DriveListNote{m_options.drives->snapshot()}};
        (void)context.sink->send(context.channel, k_fs_codec, fs_encode_all(list));

        if (!m_load) m_load = peer_load(context.peer.device_id);
        if (!m_counted) take_channel();
        auto shared = std::make_shared<ServerShared>();
        shared->load = m_load;
        shared->sink = context.sink;
        shared->channel = context.channel;
        shared->peer = context.peer.device_id;
        shared->link = context.link;
        register_open(shared);
        if (m_shared) m_shared->close_queue();
        m_shared = shared;
        auto server = std::make_shared<FsServer>(shared, m_options.drives, m_options.tick);
        if (auto t = NamedThread::spawn("link-fs-serve", [server] { server->run(); })) m_threads.push_back(std::move(*t));
    }

    ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (codec != k_fs_codec) return chan_fail(ChanError::text("fs_codec"));
        auto records = fs_decode_all(body);
        if (!records) return std::unexpected(records.error());
        // A channel whose serving was stopped answers nothing more.
        if (m_shared && m_shared->closed.load()) return {};
        for (auto& record : *records) {
            if (!fs_is_request(record)) continue;
            const auto id = fs_record_id(record).value_or(0);
            const auto* w = std::get_if<WriteReq>(&record);
            if (w && w->data.size() > k_write_max) {
                if (auto r = refuse(id, FsCode::Io); !r) return r;
                continue;
            }
            // Texts the worker would refuse are answered here, before they take queue room.
            if (const auto refusal = intake_refusal(record)) {
                if (auto r = refuse(id, *refusal); !r) return r;
                continue;
            }
            const bool continuation = w && w->offset != 0;
            bool pass = continuation || (m_load && m_load->take_token(m_clock->now()));
            if (pass && !enqueue(std::move(record))) continue;  // no queue: dropped
            if (pass && m_last_enqueue_ok) continue;
            if (auto r = refuse(id, FsCode::Rate); !r) return r;
        }
        return {};
    }

    void on_close(const session::CloseCause&) override { stop(); }

private:
    // The channel counts against its peer from acceptance until it closes.
    void take_channel() {
        m_load->add_channel();
        m_counted = true;
    }

    void stop() {
        if (m_counted) {
            m_load->drop_channel();
            m_counted = false;
        }
        if (m_shared) {
            m_shared->closed.store(true);
            m_shared->close_queue();
        }
        if (m_subscription) {
            m_options.drives->unsubscribe(*m_subscription);
            m_subscription.reset();
        }
    }

    // False when there is no open queue (the record is dropped); sets m_last_enqueue_ok to whether
    // the record found room.
    bool enqueue(FsRecord record) {
        m_last_enqueue_ok = false;
        if (!m_shared) return false;
        const auto bytes = record_bytes(record);
        {
            std::lock_guard lock(m_shared->mutex);
            if (m_shared->queue_closed) return false;
            if (!m_shared->load->reserve(bytes)) return true;
            m_shared->queue.push_back(std::move(record));
        }
        m_shared->wake.notify_all();
        m_last_enqueue_ok = true;
        return true;
    }

    ChanResult<void> refuse(std::uint32_t id, FsCode c) {
        if (!m_shared) return {};
        const std::vector<FsRecord> one{ErrorAns{id, static_cast<std::uint8_t>(c)}};
        return m_shared->sink->send(m_shared->channel, k_fs_codec, fs_encode_all(one));
    }

    FsServerOptions m_options;
    const Clock* m_clock;
    std::shared_ptr<PeerLoad> m_load;  // the peer's, shared with its other channels
    bool m_counted;                    // this channel counts in m_load's channels
    std::shared_ptr<ServerShared> m_shared;
    std::optional<std::uint64_t> m_subscription;
    std::vector<NamedThread> m_threads;
    bool m_last_enqueue_ok = false;
};

class FsChannelService final : public session::ChannelService {
public:
    explicit FsChannelService(FsServerOptions options) : m_options(std::move(options)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Fs); }
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(const session::PeerRecord& peer,
                                                                                     std::string_view) override {
        // Each channel brings a worker thread and a queue: a peer gets a few, not one per open.
        auto load = peer_load(peer.device_id);
        if (!load->add_channel(k_peer_channels_max)) return std::unexpected(session::cap_unsupported("fs_rate"));
        return std::make_unique<FsServerHandler>(m_options, std::move(load));
    }

private:
    FsServerOptions m_options;
};

}  // namespace

std::vector<std::int64_t> fs_server_peers() {
    std::vector<std::int64_t> out;
    std::lock_guard lock(g_open_mutex);
    for (const auto& w : g_open)
        if (auto s = w.lock(); s && !s->closed.load() && std::ranges::find(out, s->peer) == out.end()) out.push_back(s->peer);
    return out;
}

void fs_server_close_peer(std::int64_t device_id) {
    std::vector<std::shared_ptr<ServerShared>> hit;
    {
        std::lock_guard lock(g_open_mutex);
        for (const auto& w : g_open)
            if (auto s = w.lock(); s && s->peer == device_id) hit.push_back(std::move(s));
    }
    if (hit.empty()) return;
    for (const auto& s : hit) {
        s->closed.store(true);
        s->close_queue();
    }
    // Each on its own session: the device's newer session numbers its channels alike.
    for (const auto& s : hit)
        if (auto link = s->link.lock()) link->close_channel(s->channel, 0);
}

std::string fs_changed_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::unique_ptr<session::ChanHandler> fs_server_handler_new(FsServerOptions options) {
    return std::make_unique<FsServerHandler>(std::move(options), nullptr);
}

std::shared_ptr<session::ChannelService> fs_channel_service(FsServerOptions options) {
    return std::make_shared<FsChannelService>(std::move(options));
}

}  // namespace velorn::core::link::chan::fs
