#include "core/src/link/chan/fs/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/space_claim.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"

namespace velorn::core::link::chan::fs {

namespace {

inline constexpr log::Target k_log{"core::link::fs"};

using Cancel = std::shared_ptr<std::atomic<bool>>;

std::atomic<std::uint32_t> g_next_xfer{1};
std::mutex g_cancel_mutex;
std::map<std::uint32_t, Cancel> g_cancels;

struct Worker {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_workers_mutex;
std::vector<Worker> g_workers;

std::uint32_t take_xfer() {
    auto id = g_next_xfer.fetch_add(1);
    if (id == 0) id = g_next_xfer.fetch_add(1);
    return id;
}

Cancel insert_cancel(std::uint32_t id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(g_cancel_mutex);
    g_cancels[id] = flag;
    return flag;
}

void remove_cancel(std::uint32_t id) {
    std::lock_guard lock(g_cancel_mutex);
    g_cancels.erase(id);
}

void spawn_worker(std::string name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = NamedThread::spawn(std::move(name), [body = std::move(body), done] {
        body();
        done->store(true);
    });
    std::lock_guard lock(g_workers_mutex);
    // Finished threads are joined here so the list stays short.
    std::erase_if(g_workers, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    if (thread) g_workers.push_back({std::move(*thread), done});
}

class Progress {
public:
    Progress(std::shared_ptr<FsClient> client, std::uint32_t xfer, std::string dir, std::string name, std::uint64_t total)
        : m_client(std::move(client)), m_xfer(xfer), m_dir(std::move(dir)), m_name(std::move(name)), m_total(total),
          m_last(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {}

    void tick(std::uint64_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(250)) return;
        m_last = now;
        emit(done, "running", nullptr, {});
    }
    void finish(std::uint64_t done, const std::filesystem::path* path) { emit(done, "done", path, {}); }
    void fail(const std::string& word) { emit(0, word == "cancelled" ? "cancelled" : "error", nullptr, word); }
    void emit(std::uint64_t done, std::string_view state, const std::filesystem::path* path, const std::string& error) {
        auto payload = fs_progress_json(m_client->device_id(), m_xfer, m_dir, m_name, done, m_total, state);
        if (path) payload["path"] = path->string();
        if (!error.empty()) payload["error"] = error;
        m_client->emit(payload);
    }

private:
    std::shared_ptr<FsClient> m_client;
    std::uint32_t m_xfer;
    std::string m_dir, m_name;
    std::uint64_t m_total;
    std::chrono::steady_clock::time_point m_last;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const auto put = ::write(fd, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Moves the finished file into place without replacing a file that appeared meanwhile: the next
// free name is taken instead.
std::expected<std::filesystem::path, std::string> move_into_place(const std::filesystem::path& part,
                                                                  std::filesystem::path dest) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
        if (errno != EEXIST) return std::unexpected("local_write");
        auto next = unique_dest_path(dest.parent_path(), dest.filename().string());
        if (!next) return std::unexpected("local_write");
        dest = *next;
    }
    return std::unexpected("local_write");
}

struct InFlight {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t received = 0;
    std::uint32_t id = 0;
    std::shared_ptr<AnswerSlot> slot;
};

void download_task(std::shared_ptr<FsClient> client, std::string drive, std::string path, std::uint64_t total,
                   std::string name, std::filesystem::path dest, std::uint32_t xfer, Cancel cancel) {
    Progress progress(client, xfer, "down", name, total);
    // A file listed as larger than the room left beside the other writes running there is refused
    // before its first byte, instead of filling the disk until a write fails.
    auto space = core::fs::SpaceClaim::take(dest.parent_path(), total);
    if (!space) {
        progress.fail("local_write");
        remove_cancel(xfer);
        return;
    }
    const auto part = part_path(dest);
    (void)core::fs::remove_orphaned_part(part);
    core::fs::UniqueFd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // Marked as this process's, so that what a crash leaves is known to be ours and freed later.
    if (file.valid()) core::fs::mark_part_owner(file.get());
    std::deque<InFlight> inflight;
    const auto cleanup = [&] {
        for (const auto& r : inflight) client->remove_pending(r.id);
        remove_cancel(xfer);
    };
    if (!file.valid()) {
        space.reset();
        progress.fail("local_write");
        cleanup();
        return;
    }
    std::vector<std::uint8_t> buffer;
    buffer.reserve(1024 * 1024);
    std::uint64_t written = 0;
    const auto run = [&]() -> std::expected<std::filesystem::path, std::string> {
        auto ch = client->channel();
        if (!ch) return std::unexpected(ch.error());
        std::uint64_t next = 0;
        bool eof = false, probed = false;
        for (;;) {
            // Once the listed size is read without the peer flagging the end, one READ of a byte past
            // it tells a file that grew since the listing (an empty file is read by that READ alone).
            while (inflight.size() < k_read_window && !eof && (next < total || (inflight.empty() && !probed))) {
                const auto id = client->next_request_id();
                const std::uint64_t len = next >= total ? 1 : std::min<std::uint64_t>(total - next, k_read_request);
                if (next >= total) probed = true;
                auto slot = client->register_stream(id, len);
                const std::vector<FsRecord> one{ReadReq{id, drive, path, next, static_cast<std::uint32_t>(len)}};
                if (auto sent = ch->sink->send(ch->channel, k_fs_codec, fs_encode_all(one)); !sent) {
                    client->remove_pending(id);
                    return std::unexpected(fs_error_word(sent.error()));
                }
                inflight.push_back({next, len, 0, id, std::move(slot)});
                next += len;
            }
            if (inflight.empty()) break;
            if (cancel->load()) return std::unexpected("cancelled");
            auto& head = inflight.front();
            auto answer = head.slot->take(client->answer_timeout(), cancel.get());
            if (!answer) return std::unexpected(answer.error());
            bool complete = false;
            if (auto* data = std::get_if<DataAns>(&*answer)) {
                if (data->offset != head.offset + head.received) return std::unexpected("fs_io");
                // Bytes beyond what the READ asked for, or after the end flag, would overlap or
                // leave a hole in the file.
                if (!data->data.empty() && (eof || data->data.size() > head.length - head.received))
                    return std::unexpected("fs_io");
                // Bytes past the listed size: the file changed while it was read, and a copy cut at
                // the listed size would be a wrong file.
                if (data->data.size() > total - written) return std::unexpected("fs_io");
                buffer.insert(buffer.end(), data->data.begin(), data->data.end());
                if (buffer.size() >= 1024 * 1024) {
                    if (!write_all(file.get(), buffer.data(), buffer.size())) return std::unexpected("local_write");
                    space->written(buffer.size());
                    buffer.clear();
                }
                head.received += data->data.size();
                written += data->data.size();
                progress.tick(written);
                if (data->last) {
                    eof = true;
                    complete = true;
                } else if (data->data.empty()) {
                    return std::unexpected("fs_io");
                } else {
                    complete = head.received >= head.length;
                }
            } else if (auto* err = std::get_if<ErrorAns>(&*answer)) {
                return std::unexpected(fs_code_word(err->code));
            } else {
                complete = head.received >= head.length;
            }
            if (complete) {
                client->remove_pending(head.id);
                inflight.pop_front();
            }
        }
        if (!buffer.empty() && !write_all(file.get(), buffer.data(), buffer.size())) return std::unexpected("local_write");
        if (::fsync(file.get()) != 0) return std::unexpected("local_write");
        if (const auto hook = fs_link_hooks().before_move) hook(part);
        auto placed = move_into_place(part, dest);
        if (!placed) return placed;
        // Unmarked only under its own name: a crash before the move leaves a marked ".part".
        core::fs::unmark_placed(file);
        return placed;
    };
    auto result = run();
    // What it did not write is free for others again before its end is told.
    space.reset();
    if (result) {
        progress.finish(written, &*result);
    } else {
        file = core::fs::UniqueFd();
        ::unlink(part.c_str());
        progress.fail(result.error());
    }
    cleanup();
}

struct UploadFile {
    std::filesystem::path local;
    std::string name;
    std::uint64_t total = 0;
    std::uint32_t xfer = 0;
    Cancel cancel;
};

std::string join_remote(std::string_view dir, std::string_view name) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    return fmt::format("{}/{}", dir, name);
}

std::expected<std::uint64_t, std::string> upload_one(FsClient& client, const std::string& drive, const std::string& dir,
                                                     const UploadFile& f, Progress& progress,
                                                     std::deque<std::pair<std::uint32_t, std::shared_ptr<AnswerSlot>>>& inflight,
                                                     std::string& started) {
    std::string target = join_remote(dir, f.name);
    for (int n = 1;; ++n) {
        auto taken = client.stat(drive, target);
        // Only a name the peer reports missing is free: after a time-out or any other failure the
        // first WRITE could replace the peer's file.
        if (!taken && taken.error() == "fs_not_found") break;
        if (!taken) return std::unexpected(taken.error());
        if (n >= 1000) return std::unexpected("fs_denied");
        target = join_remote(dir, fit_dest_name(f.name, n));
    }
    // Only a regular file: a pipe put in its place since the choice would hold this upload for ever.
    auto opened = core::fs::open_regular(f.local);
    if (!opened) return std::unexpected("local_read");
    const core::fs::UniqueFd file = std::move(*opened);
    auto ch = client.channel();
    if (!ch) return std::unexpected(ch.error());
    std::deque<std::size_t> lengths;
    std::uint64_t offset = 0, acked = 0;
    bool last_sent = false;
    std::vector<std::uint8_t> chunk;
    for (;;) {
        if (last_sent && inflight.empty()) return acked;
        if (f.cancel->load()) return std::unexpected("cancelled");
        bool wait = last_sent || inflight.size() >= k_write_window;
        if (!wait && ch->sink->buffered(ch->channel) > 256 * 1024) {
            if (inflight.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            wait = true;
        }
        if (!wait) {
            chunk.resize(61'440);
            std::size_t n = 0;
            while (n < chunk.size()) {
                const auto got = ::read(file.get(), chunk.data() + n, chunk.size() - n);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected("local_read");
                }
                if (got == 0) break;
                n += static_cast<std::size_t>(got);
            }
            chunk.resize(n);
            const bool last = n < 61'440;
            const auto id = client.next_request_id();
            started = target;
            auto slot = client.send_request(id, WriteReq{id, drive, target, offset, chunk, last});
            if (!slot) return std::unexpected(slot.error());
            inflight.emplace_back(id, std::move(*slot));
            lengths.push_back(n);
            offset += n;
            last_sent = last;
            continue;
        }
        auto [id, slot] = inflight.front();
        auto answer = client.await_answer(slot, id, f.cancel.get());
        if (!answer) return std::unexpected(answer.error());
        inflight.pop_front();
        acked += lengths.front();
        lengths.pop_front();
        progress.tick(acked);
    }
}

void upload_task(std::shared_ptr<FsClient> client, std::string drive, std::string dir, std::vector<UploadFile> files) {
    for (const auto& f : files) {
        Progress progress(client, f.xfer, "up", f.name, f.total);
        std::deque<std::pair<std::uint32_t, std::shared_ptr<AnswerSlot>>> inflight;
        std::string started;
        auto result = upload_one(*client, drive, dir, f, progress, inflight, started);
        for (const auto& [id, slot] : inflight) client->remove_pending(id);
        if (!result && !started.empty() && !client->closed()) {
            // A cut-off upload leaves no truncated file under a real name on the peer's drive.
            // Sent after the writes on the same channel, so the peer runs it after them; its answer
            // is not awaited (the exit must not wait on a silent peer).
            const auto id = client->next_request_id();
            if (client->send_request(id, DeleteReq{id, drive, started})) client->remove_pending(id);
            else k_log.info("link/fs: yarım yükleme silinemedi: {}", started);
        }
        if (result) progress.finish(*result, nullptr);
        else progress.fail(result.error());
        remove_cancel(f.xfer);
    }
}

}  // namespace

nlohmann::ordered_json fs_progress_json(std::int64_t device_id, std::uint32_t xfer, std::string_view dir,
                                        std::string_view name, std::uint64_t done, std::uint64_t total,
                                        std::string_view state) {
    return {{"kind", "progress"}, {"deviceId", device_id}, {"xfer", xfer}, {"dir", dir},
            {"name", name}, {"done", done}, {"total", total}, {"state", state}};
}

std::uint32_t fs_transfer_start(std::shared_ptr<FsClient> client, std::string drive, std::string path,
                                const FsEntry& entry, std::string display_name, std::filesystem::path dest) {
    const auto xfer = take_xfer();
    auto cancel = insert_cancel(xfer);
    client->emit(fs_progress_json(client->device_id(), xfer, "down", display_name, 0, entry.size, "running"));
    spawn_worker("link-fs-down", [client, drive = std::move(drive), path = std::move(path), total = entry.size,
                                  name = std::move(display_name), dest = std::move(dest), xfer, cancel] {
        download_task(client, drive, path, total, name, dest, xfer, cancel);
    });
    return xfer;
}

std::vector<std::uint32_t> fs_upload_start(std::shared_ptr<FsClient> client, std::string drive, std::string dir,
                                           std::vector<std::filesystem::path> paths) {
    std::vector<UploadFile> files;
    std::vector<std::uint32_t> ids;
    for (const auto& p : paths) {
        UploadFile f;
        f.local = p;
        f.xfer = take_xfer();
        f.cancel = insert_cancel(f.xfer);
        // Cut as a received name is, so it and its numbered forms fit the peer's folder entry.
        f.name = fit_dest_name(safe_leaf_name(p.filename().string()));
        std::error_code ec;
        const auto size = std::filesystem::file_size(p, ec);
        f.total = ec ? 0 : size;
        client->emit(fs_progress_json(client->device_id(), f.xfer, "up", f.name, 0, f.total, "queued"));
        ids.push_back(f.xfer);
        files.push_back(std::move(f));
    }
    spawn_worker("link-fs-up", [client, drive = std::move(drive), dir = std::move(dir), files = std::move(files)] {
        upload_task(client, drive, dir, files);
    });
    return ids;
}

void fs_transfer_cancel(std::uint32_t id) {
    std::lock_guard lock(g_cancel_mutex);
    if (auto it = g_cancels.find(id); it != g_cancels.end()) it->second->store(true);
}

void fs_transfers_stop_all() {
    {
        std::lock_guard lock(g_cancel_mutex);
        for (auto& [id, flag] : g_cancels) flag->store(true);
    }
    fs_transfers_join();
}

void fs_transfers_join() {
    for (;;) {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(g_workers_mutex);
            workers.swap(g_workers);
        }
        if (workers.empty()) return;
        for (auto& w : workers) w.thread.join();
    }
}

}  // namespace velorn::core::link::chan::fs
