// The eager paste's receive loop: every entry of the offer in order, folders made, files read by
// 1 MiB ranges into "<name>.velorn-part" beside their final name, flushed, checked and renamed; then
// the top-level paths go to the clipboard. Every name is made safe again and every path checked to
// stay below the paste folder, whatever the peer sent; an offer larger than the free space (less what
// the other running pastes are still to write there) is refused before anything is written. Everything
// is made through descriptors of the paste folder and of the folders made in it, held as they are
// made (a folder until its last entry): a folder swapped for a link meanwhile never redirects what
// arrives.

#include "core/src/clipsync/paste_eager.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/space_claim.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"
#include "core/src/link/noise_tcp/frame_pipe.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::clipsync {
namespace {

namespace files = link::chan::files;
using files::ReadError;
using Path = std::filesystem::path;

constexpr log::Target k_log{"app::link::paste::eager"};
// A file is written beside its final name under this suffix, then renamed.
constexpr std::string_view k_temp_suffix = ".velorn-part";
// Folders of an offer held open at once: a folder is held only until its last entry arrived, so an
// offer listed folder by folder (as senders walk a tree) holds no more than its depth. One whose
// order would hold more is refused rather than left to use up the process's descriptors.
constexpr std::size_t k_open_folders_max = 300;
// What a file's reads must bring within the stall window unless each answers in full.
constexpr std::uint64_t k_window_bytes = 16 * 1024;
// Range reads asked ahead of the one being written: the peer's disk and the line stay busy. The peer
// queues its answers on the line at once, so what is asked ahead stays well below what a line queues
// (16 MiB on a data channel) before it refuses to take more.
constexpr std::size_t k_reads_ahead = 4;

ReadError write_failed(const Path& path, const std::string& why) {
    k_log.warn("link/files: yazılamadı: {}: {}", path.string(), why);
    return ReadError{"io", "disk_write_failed"};
}

ReadError write_failed_errno(const Path& path) { return write_failed(path, std::strerror(errno)); }

std::optional<files::TransferRecord> incoming_record(std::int64_t device, std::uint32_t offer) {
    for (auto& r : files::files_transfers_list())
        if (r.dir == "in" && r.device_id == device && r.offer_id == offer) return r;
    return std::nullopt;
}

// What each device's last paste put on the clipboard, while it is still there.
struct PastedLists {
    struct Pasted {
        std::vector<Path> paths;
        std::uint64_t write = 0;  // which write put them there
    };
    std::mutex mutex;
    std::map<std::int64_t, Pasted> by_device;
    std::uint64_t next_write = 1;
};

PastedLists& pasted_lists() {
    static auto* lists = new PastedLists();  // process-wide, never freed
    return *lists;
}

using core::fs::SpaceClaim;

// The bytes of one file entry into `temp`, then renamed to `dest` (a free name again if one appeared
// meanwhile). `dest` is updated to where the file lies. `shown_folder` is the folder by the name the
// user sees, for warnings: `temp` and `dest` may name it by its held descriptor.
struct FileTarget {
    Path temp;
    Path dest;
    Path shown_folder;
    Path shown(const Path& p) const { return shown_folder / p.filename(); }
};

class EagerReceive {
public:
    EagerReceive(const files::FileOffer& offer, const PasteSink& sink)
        : m_offer(offer), m_sink(sink), m_started(std::chrono::steady_clock::now()) {}

    // The claim on the free space that the bytes received are taken from.
    void claim(SpaceClaim* claim) { m_claim = claim; }

    std::optional<ReadError> file(const files::OfferEntry& e, FileTarget& t, std::vector<Path>& made) {
        core::fs::UniqueFd fd(::open(t.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) return write_failed_errno(t.shown(t.temp));
        made.push_back(t.temp);
        // This process's while it is written: one a crash cuts off gives its name back later.
        core::fs::mark_part_owner(fd.get());
        files::Blake3 hash;
        std::uint64_t offset = 0;
        // Each read waits only for what is left of the window; an answer in full, or 16 KiB since the
        // window began, opens a new one.
        auto window_start = std::chrono::steady_clock::now();
        std::uint64_t window_bytes = 0;
        // The next ranges are asked ahead, so the peer reads and sends them while this one is written
        // and hashed here.
        struct Ahead {
            std::uint64_t length;
            files::RangeRead read;
        };
        std::deque<Ahead> ahead;
        std::uint64_t asked_to = offset;
        while (offset < e.size) {
            while (ahead.size() < k_reads_ahead && asked_to < e.size) {
                const auto length = std::min<std::uint64_t>(files::k_max_range, e.size - asked_to);
                auto read = files::files_receive_ask(m_offer.device_id, m_offer.offer_id, e.id, asked_to,
                                                     static_cast<std::uint32_t>(length));
                if (!read) return read.error();
                ahead.push_back(Ahead{length, std::move(*read)});
                asked_to += length;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                window_start + m_sink.stall_window - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ReadError{"timeout", {}};
            const auto asked = ahead.front().length;
            auto part = files::files_receive_wait(ahead.front().read,
                                                  std::min<std::chrono::milliseconds>(left, std::chrono::seconds(30)));
            ahead.pop_front();
            if (!part) return part.error();
            // A peer that answers nothing before the end would keep this loop asking for ever.
            auto next = paste_range_advance(offset, part->size(), e.size);
            if (!next) return ReadError{"proto", {}};
            // A short answer (the file shrank, a peer sending less): the ranges asked after it start
            // elsewhere, and are asked again from where it ended.
            if (part->size() < asked) {
                ahead.clear();
                asked_to = *next;
            }
            window_bytes += part->size();
            if (part->size() >= asked || window_bytes >= k_window_bytes) {
                window_start = std::chrono::steady_clock::now();
                window_bytes = 0;
            }
            std::size_t put = 0;
            while (put < part->size()) {
                const auto n = ::write(fd.get(), part->data() + put, part->size() - put);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return write_failed_errno(t.shown(t.temp));
                put += static_cast<std::size_t>(n);
            }
            hash.update(*part);
            offset = *next;
            progress(part->size());
        }
        if (::fsync(fd.get()) != 0) return write_failed_errno(t.shown(t.temp));
        if (hash.finish() != e.hash) return ReadError{"hash_mismatch", {}};
        if (m_sink.before_rename) m_sink.before_rename(t.temp);
        for (int attempt = 0;; ++attempt) {
            if (::renameat2(AT_FDCWD, t.temp.c_str(), AT_FDCWD, t.dest.c_str(), RENAME_NOREPLACE) == 0) break;
            if (errno != EEXIST || attempt > 8 || !files::files_free_name(t.dest))
                return write_failed_errno(t.shown(t.dest));
        }
        made.back() = t.dest;
        // Unmarked only under its own name: a crash before leaves a marked temporary file. Synced and in
        // place, the file is whole whatever its close says.
        core::fs::unmark_placed(fd);
        files::files_finish_file(t.dest, e.mtime, false);
        return std::nullopt;
    }

private:
    void progress(std::uint64_t bytes) {
        m_done += bytes;
        if (m_claim) m_claim->written(bytes);
        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        const auto rate = secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(m_done) / secs) : 0;
        files::files_update_record(m_offer.device_id, "in", m_offer.offer_id, [&](files::TransferRecord& r) {
            r.done_bytes = m_done;
            r.bytes_per_sec = rate;
        }, true);
    }

    const files::FileOffer& m_offer;
    const PasteSink& m_sink;
    std::chrono::steady_clock::time_point m_started;
    std::uint64_t m_done = 0;
    SpaceClaim* m_claim = nullptr;
};


// The paste folder, held: its parent as the user's folders name it now, the folder itself (this
// application's own) with no link followed.
std::expected<core::fs::UniqueFd, int> hold_paste_folder(const Path& folder) {
    std::error_code ec;
    const auto parent = std::filesystem::canonical(folder.parent_path(), ec);
    if (ec) return std::unexpected(ec.value());
    return core::fs::open_link_free(parent / folder.filename());
}

// Removes what the transfer made, newest first: a folder with everything in it, anything else alone.
void remove_made(const std::vector<Path>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(*it, ec);
        if (st.type() == std::filesystem::file_type::directory) std::filesystem::remove_all(*it, ec);
        else std::filesystem::remove(*it, ec);
    }
}

}  // namespace

bool paste_offer_prepare(const files::FileOffer& offer, const PasteMode& mode, const Path& folder) {
    const auto record = incoming_record(offer.device_id, offer.offer_id);
    std::string link_path = record && record->path ? *record->path : std::string{};
    // The path of the session the offer came on when the record names none: a relayed link has a
    // lower limit. The device's newer session may run on another path.
    if (link_path.empty() && offer.path != static_cast<std::uint8_t>(link::noise_tcp::PathCode::Unknown))
        link_path = link::audit::link_path_name(offer.path);
    const bool starts = paste_starts_by_itself(offer.total, link_path);
    files::files_update_record(offer.device_id, "in", offer.offer_id, [&](files::TransferRecord& r) {
        if (!link_path.empty()) r.path = link_path;
        r.mode = "eager";
        r.needs_start = !starts;
        r.dest = folder.string();
        if (!mode.why.empty()) r.notice = mode.why;
    });
    return starts;
}

void paste_eager(const files::FileOffer& offer, const Path& folder, const PasteSink& sink) {
    const auto device = offer.device_id;
    const auto offer_id = offer.offer_id;
    std::vector<Path> clip;  // the top-level paths, in offer order
    std::vector<Path> made;  // what this transfer created, in order
    // Folders by their held names, for the entries below them, and by the names the user sees.
    std::map<std::uint32_t, Path> placed;
    std::map<std::uint32_t, Path> shown;
    std::vector<core::fs::UniqueFd> holds;  // the paste folder
    // The folders made that entries still to come go into, by id; each goes after its last entry.
    std::map<std::uint32_t, core::fs::UniqueFd> open_folders;
    std::map<std::uint32_t, std::size_t> last_entry;  // folder id -> index of the last entry in it
    for (std::size_t i = 0; i < offer.entries.size(); ++i)
        if (offer.entries[i].parent != 0) last_entry[offer.entries[i].parent] = i;
    const auto close_folder = [&](std::uint32_t id) {
        open_folders.erase(id);
        placed.erase(id);  // its held name means nothing once closed
    };
    std::optional<ReadError> failure;
    EagerReceive receive(offer, sink);

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    Path base;
    if (!ec) {
        auto held = hold_paste_folder(folder);
        if (held) {
            base = core::fs::held_name(held->get());
            holds.push_back(std::move(*held));
        } else {
            ec = std::error_code(held.error(), std::generic_category());
        }
    }
    std::optional<SpaceClaim> space = ec ? std::nullopt : SpaceClaim::take(base, offer.total);
    if (ec) failure = write_failed(folder, ec.message());
    else if (!space) failure = write_failed(folder, std::strerror(ENOSPC));
    else receive.claim(&*space);
    for (std::size_t index = 0; index < offer.entries.size(); ++index) {
        const auto& e = offer.entries[index];
        if (failure) break;
        if (!files::files_receiving(device, offer_id)) {
            failure = ReadError{"cancelled", {}};
            break;
        }
        Path parent = base;
        Path shown_parent = folder;
        if (e.parent != 0) {
            auto p = placed.find(e.parent);
            if (p == placed.end()) {
                failure = ReadError{"proto", {}};
                break;
            }
            parent = p->second;
            shown_parent = shown[e.parent];
        }
        auto dest = paste_dest_under(parent, link::chan::fs::safe_entry_name(e.name));
        if (!dest) {
            failure = ReadError{"proto", {}};
            break;
        }
        // Free, and so is its temporary name: one taken there (a paste a crash cut off, or a file a
        // peer named so) would fail the file.
        const auto free = link::chan::fs::unique_dest_path(dest->parent_path(), dest->filename().string(), k_temp_suffix);
        if (!free) {
            failure = write_failed(shown_parent / dest->filename(), "no free name");
            break;
        }
        Path target = *free;
        Path inside = target;
        if (e.dir) {
            if (last_entry.contains(e.id) && open_folders.size() >= k_open_folders_max) {
                failure = ReadError{"proto", {}};
                break;
            }
            if (::mkdir(target.c_str(), 0755) != 0) {
                failure = write_failed_errno(shown_parent / target.filename());
                break;
            }
            if (e.parent == 0) made.push_back(target);
            // The folder just made, never a link put under its name since.
            core::fs::UniqueFd held(::open(target.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!held.valid()) {
                failure = write_failed_errno(shown_parent / target.filename());
                break;
            }
            inside = core::fs::held_name(held.get());
            open_folders.emplace(e.id, std::move(held));
        } else {
            FileTarget t{target, target, shown_parent};
            t.temp += k_temp_suffix;
            std::vector<Path> file_made;
            failure = receive.file(e, t, file_made);
            // Inside a folder of the offer, the folder's removal takes the file along.
            if (e.parent == 0 || failure) made.insert(made.end(), file_made.begin(), file_made.end());
            target = t.dest;
            inside = target;
        }
        placed[e.id] = inside;
        shown[e.id] = shown_parent / target.filename();
        if (e.parent == 0) clip.push_back(shown[e.id]);
        if (e.dir && !last_entry.contains(e.id)) close_folder(e.id);  // nothing goes into it
        if (e.parent != 0 && last_entry[e.parent] == index) close_folder(e.parent);
    }
    if (!failure && !files::files_receiving(device, offer_id)) failure = ReadError{"cancelled", {}};

    if (failure) {
        remove_made(made);
        // A cancel is published by whoever cancelled; so is a close that already ended the record.
        const auto record = incoming_record(device, offer_id);
        if (!failure->cancelled() && !(record && record->state == "cancelled")) {
            k_log.warn("link/files: alınamadı: {} {}: {}", device, offer_id, failure->text());
            files::files_publish_state(device, "in", offer_id, "error", failure->text());
        }
        files::files_transfer_remove(device, offer_id);
        return;
    }

    Result<> written = fail("empty");
    if (!clip.empty() && !sink.write_clipboard) written = fail("unavailable", "no clipboard");
    if (!clip.empty() && sink.write_clipboard) {
        // Kept before the write: the content may give way before the write returns.
        std::uint64_t write = 0;
        {
            std::lock_guard lock(pasted_lists().mutex);
            write = pasted_lists().next_write++;
            pasted_lists().by_device[device] = {clip, write};
        }
        const auto forget = [device, write] {
            std::lock_guard lock(pasted_lists().mutex);
            const auto it = pasted_lists().by_device.find(device);
            if (it != pasted_lists().by_device.end() && it->second.write == write) pasted_lists().by_device.erase(it);
        };
        written = sink.write_clipboard(clip, forget);
        if (!written) forget();
    }
    if (written) {
        files::files_update_record(device, "in", offer_id, [&](files::TransferRecord& r) {
            r.notice = "ready_paste";
            r.dest = clip.front().parent_path().string();
            r.done_bytes = r.total_bytes;
        });
        files::files_publish_state(device, "in", offer_id, "done", std::nullopt);
    } else {
        k_log.warn("link/files: pano yazılamadı: {}", written.error().text());
        files::files_publish_state(device, "in", offer_id, "error", std::string("clipboard_write_failed"));
        if (sink.clipboard_failed) sink.clipboard_failed(device, written.error().text());
    }
    files::files_transfer_remove(device, offer_id);
}

bool paste_came_from(std::int64_t device_id, const std::vector<Path>& paths) {
    std::lock_guard lock(pasted_lists().mutex);
    const auto it = pasted_lists().by_device.find(device_id);
    return it != pasted_lists().by_device.end() && it->second.paths == paths;
}

}  // namespace velorn::core::clipsync
