#include "app/src/transfer/upload/commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "app/src/transfer/archive/utf8_text.hpp"
#include "app/src/transfer/upload/base64_strict.hpp"
#include "app/src/transfer/upload/mime_table.hpp"
#include "app/src/transfer/upload/multipart_send.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/transfer/service_host.hpp"

namespace velorn::app::transfer::upload {

namespace fs = std::filesystem;

namespace {

Error text(std::string t) { return Error::message(std::move(t)); }
Answer null_answer() { return nlohmann::ordered_json(nullptr); }

bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return ch == '\t' || (ch >= 32 && ch <= 126); });
}

std::atomic<std::uint64_t> g_staging_size_limit{0};

// A write of the staged file at its offset, held to the test limit where one is set.
ssize_t write_staged(int fd, const char* data, std::size_t n) {
    if (const std::uint64_t limit = g_staging_size_limit.load(std::memory_order_relaxed); limit != 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && static_cast<std::uint64_t>(at) >= limit) {
            errno = EFBIG;
            return -1;
        }
        if (at >= 0) n = std::min<std::uint64_t>(n, limit - static_cast<std::uint64_t>(at));
    }
    return ::write(fd, data, n);
}

// Appends `bytes` to the staged entry of `id`, taking it out of the table for the time of the write.
Answer append(UploadCommands c, const std::string& id, std::string_view bytes) {
    if (c.state.is_canceled(id)) return fail(text("canceled"));
    auto entry = c.state.take_staged(id);
    if (!entry) return fail(text("yükleme bulunamadı"));
    std::size_t done = 0;
    std::optional<Error> failure;
    while (done < bytes.size()) {
        const ssize_t n = write_staged(entry->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = Error::from_errno(errno);
            break;
        }
        if (n == 0) {
            failure = text("write zero");
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // What part of a failed chunk went in is cut off again: the file stays the chunks that were whole,
    // so the same chunk sent again follows them.
    bool restored = true;
    if (!failure) {
        entry->size += bytes.size();
    } else if (!entry->keep && done > 0) {
        const auto whole = static_cast<off_t>(entry->size);
        restored = ::ftruncate(entry->fd, whole) == 0 && ::lseek(entry->fd, whole, SEEK_SET) == whole;
    }
    const std::uint64_t size = entry->size;
    const fs::path path = entry->path;
    struct stat held {};
    const bool known = ::fstat(entry->fd, &held) == 0;
    const bool keep = entry->keep;
    if (!restored) {
        // A file that cannot be put back is no staged upload any more.
        if (known) remove_same_file(path, held.st_dev, held.st_ino);
        return fail(*failure);
    }
    if (!c.state.put_staged(id, std::move(*entry))) {
        // Signed out meanwhile: a newer staging of the id may have its own file under the name by now.
        if (!keep && known) remove_same_file(path, held.st_dev, held.st_ino);
        return fail(text("canceled"));
    }
    if (failure) return fail(*failure);
    return nlohmann::ordered_json(size);
}

// The end of a send: its cancel mark goes only while no sign-out came since it began (a newer send
// of the id may have one by then), before its registration, so that no newer send can begin between.
void release_send(UploadState& state, const std::string& id, const core::net::CancelToken& token,
                  std::uint64_t generation) {
    (void)state.while_current(generation, [&] { state.clear_canceled(id); });
    state.remove_running(id, token);
}

}  // namespace

Answer upload_open(UploadCommands c, const std::string& window, const std::string& id) {
    if (window != "main") return fail(text("forbidden"));
    if (!valid_upload_id(id)) return fail(text("geçersiz id"));
    // The staging file of the id is the one a running send of it reads: it is not emptied under it.
    if (c.state.is_running(id)) return fail(text("yükleme sürüyor"));
    c.state.clear_canceled(id);
    StagedUpload entry;
    entry.generation = c.state.generation();
    const fs::path dir = VL_TRY(uploads_dir(c.deps.resume_env));
    entry.path = dir / id;
    // A paused upload sent from this file must not be resumed with the bytes staged now.
    if (auto rec = load_resume_rec(c.deps.resume_env, id); rec && fs::path(rec->path) == entry.path) {
        if (auto record = resume_rec_path(c.deps.resume_env, id)) ::unlink(record->c_str());
    }
    entry.fd = ::open(entry.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (entry.fd < 0) return fail(Error::from_errno(errno));
    const fs::path path = entry.path;
    struct stat held {};
    const bool known = ::fstat(entry.fd, &held) == 0;
    if (!c.state.put_staged(id, std::move(entry))) {
        if (known) remove_same_file(path, held.st_dev, held.st_ino);
        return fail(text("canceled"));
    }
    return null_answer();
}

Answer upload_chunk(UploadCommands c, const std::string& window, const std::optional<std::string>& header_id,
                    const std::string* raw_body) {
    if (window != "main") return fail(text("forbidden"));
    if (!header_id || !visible_ascii(*header_id)) return fail(text("x-upload-id yok"));
    if (!raw_body) return fail(text("ham gövde bekleniyor"));
    return append(c, *header_id, *raw_body);
}

Answer upload_chunk_b64(UploadCommands c, const std::string& window, const std::string& id, const std::string& data) {
    if (window != "main") return fail(text("forbidden"));
    auto bytes = decode_base64_strict(data);
    if (!bytes) return fail(text("base64: " + bytes.error().text()));
    return append(c, id, *bytes);
}

Answer upload_stage_path(UploadCommands c, const std::string& window, const std::string& id, const std::string& path) {
    if (window != "main") return fail(text("forbidden"));
    if (!valid_upload_id(id)) return fail(text("geçersiz id"));
    const std::uint64_t generation = c.state.generation();
    const fs::path canonical = VL_TRY(c.access.check(path));
    // Opened only as a regular file: a pipe or device put there is never opened, nor a link put in the
    // checked file's place since.
    auto opened = core::fs::open_regular(canonical, O_RDONLY | O_NOFOLLOW);
    if (!opened) {
        if (opened.error().not_regular()) return fail(text("Klasör yüklenemez (yalnız dosya)"));
        return fail(text(path + ": " + Error::from_errno(opened.error().os_errno).text()));
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return fail(text(path + ": " + Error::from_errno(errno).text()));
    c.state.clear_canceled(id);
    StagedUpload entry;
    entry.path = canonical;
    entry.fd = opened->release();
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.keep = true;
    entry.generation = generation;
    std::string name = transfer::archive::utf8_lossy(canonical.filename().native());
    if (name.empty()) name = "dosya";
    nlohmann::ordered_json info;
    info["name"] = name;
    info["size"] = entry.size;
    info["mime"] = mime_for_name(name);
    if (!c.state.put_staged(id, std::move(entry))) return fail(text("canceled"));
    return info;
}

Answer upload_cancel(UploadCommands c, const std::string& window, const std::string& id) {
    if (window != "main") return fail(text("forbidden"));
    if (c.state.merging().contains(id)) return fail(text("merging"));
    c.state.mark_canceled(id);
    c.state.abort_running(id);
    if (auto entry = c.state.take_staged(id); entry && !entry->keep) ::unlink(entry->path.c_str());
    return null_answer();
}

boost::asio::awaitable<Answer> upload_send(UploadCommands c, std::string window, SendArgs args) {
    if (window != "main") co_return fail(text("forbidden"));
    if (!core::transfer::is_service_host(args.url, c.deps.service_domain)) {
        co_return fail(text("izin verilmeyen yükleme adresi"));
    }
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Taken and registered at once: an upload_open of the id meanwhile would empty the file sent.
    bool busy = false;
    auto entry = c.state.take_staged_for_send(args.id, token, busy);
    if (!entry) co_return fail(text(busy ? "yükleme sürüyor" : "yükleme bulunamadı"));
    if (c.deps.after_take) c.deps.after_take(args.id);
    // Kept open for the send, which reads the staged file through it.
    const std::uint64_t size = entry->flush();

    SendJob job;
    job.id = args.id;
    job.url = args.url;
    job.method = args.method.value_or("POST");
    job.field = args.field.value_or("file");
    job.file_name = upload_display_name(args.file_name, args.mime);
    job.mime = args.mime;
    job.fields = std::move(args.fields);
    job.headers = std::move(args.headers);
    job.idempotency_key = args.idempotency_key;
    job.path = entry->path.string();
    job.fd = entry->fd;
    job.size = size;

    // Signed out while the entry was being finished (its registration went with it): the send ends here.
    if (!c.state.while_current(entry->generation, [] {})) {
        if (!entry->keep) remove_same_file(entry->path, entry->dev, entry->ino);
        co_return fail(text("canceled"));
    }
    // A cancel that came while the entry was being finished.
    if (c.state.is_canceled(args.id)) token->store(true);
    auto task = upload_request_send(c.deps, std::move(job), token);
    auto outcome = co_await std::move(task);
    if (c.deps.before_release) c.deps.before_release(args.id);
    release_send(c.state, args.id, token, entry->generation);
    if (!entry->keep) remove_same_file(entry->path, entry->dev, entry->ino);
    if (!outcome && outcome.error().code == k_aborted) co_return fail(text("canceled"));
    if (!outcome) co_return fail(outcome.error());
    co_return to_json(*outcome);
}

boost::asio::awaitable<Answer> upload_send_chunked(UploadCommands c, std::string window, ChunkedArgs args) {
    if (window != "main") co_return fail(text("forbidden"));
    if (!c.deps.resume_env.is_service_host || !c.deps.resume_env.is_service_host(args.api_base)) {
        co_return fail(text("izin verilmeyen yükleme adresi"));
    }
    if (!valid_upload_id(args.id)) co_return fail(text("geçersiz id"));
    c.state.clear_canceled(args.id);
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Taken and registered at once: an upload_open of the id meanwhile would empty the file sent.
    bool busy = false;
    auto entry = c.state.take_staged_for_send(args.id, token, busy);
    if (!entry) co_return fail(text(busy ? "yükleme sürüyor" : "yükleme bulunamadı"));
    if (c.deps.after_take) c.deps.after_take(args.id);
    // Held open until the send ends: its inode cannot be taken by a newer file meanwhile, so only this
    // file matches the device and inode the send drops.
    const std::uint64_t size = entry->flush();

    InitRequest job;
    job.id = args.id;
    job.api_base = args.api_base;
    job.file_name = upload_display_name(args.file_name, args.mime);
    job.mime = args.mime;
    job.folder_id = args.folder_id;
    job.headers = args.headers;
    job.init = args.init;
    job.init_instance = args.init_instance;
    job.target = args.target;
    job.path = entry->path.string();
    job.size = size;
    job.keep = entry->keep;
    job.dev = entry->dev;
    job.ino = entry->ino;

    auto slot = std::make_shared<std::pair<std::mutex, std::optional<ResumeRec>>>();
    const std::uint64_t generation = entry->generation;
    // Signed out while the entry was being finished (its registration went with it): the send ends here.
    if (!c.state.while_current(generation, [] {})) {
        if (!job.keep) remove_same_file(job.path, job.dev, job.ino);
        co_return fail(text("canceled"));
    }
    if (c.state.is_canceled(args.id)) token->store(true);
    // The record is saved only while no sign-out came since the entry was taken.
    auto task = upload_init(
        c.deps, job,
        [slot, state = &c.state, env = c.deps.resume_env, generation](ResumeRec& rec) {
            const bool kept = state->while_current(generation, [&] { save_resume_rec(env, rec); });
            std::lock_guard lock(slot->first);
            slot->second = rec;
            return kept;
        },
        token);
    auto outcome = co_await std::move(task);
    if (c.deps.before_release) c.deps.before_release(args.id);
    release_send(c.state, args.id, token, generation);

    if (!outcome && outcome.error().code == k_aborted) {
        std::optional<ResumeRec> rec;
        {
            std::lock_guard lock(slot->first);
            rec = slot->second;
        }
        if (rec) {
            auto dropping = upload_abort_remote(c.deps, *rec, args.headers);
            co_await std::move(dropping);
            discard_upload_local(c.deps.resume_env, *rec);
        } else if (!job.keep) {
            remove_same_file(job.path, job.dev, job.ino);
        }
        co_return fail(text("canceled"));
    }
    if (!outcome) co_return fail(outcome.error());
    co_return to_json(*outcome);
}

boost::asio::awaitable<Answer> upload_resume(UploadCommands c, std::string window, std::string id, HeaderPairs headers) {
    if (window != "main") co_return fail(text("forbidden"));
    const std::uint64_t generation = c.state.generation();
    auto rec = load_resume_rec(c.deps.resume_env, id);
    if (!rec) co_return fail(rec.error());
    c.state.clear_canceled(id);
    const HeaderPairs merged = merged_resume_headers(headers, *rec);
    auto token = std::make_shared<std::atomic<bool>>(false);
    // A second resume of a running upload would send it twice and leave the first one unstoppable.
    const auto slot = c.state.put_running(id, token, generation);
    if (slot == UploadState::RunningSlot::Busy) co_return fail(text("yükleme sürüyor"));
    if (slot != UploadState::RunningSlot::Taken) {
        discard_upload_local(c.deps.resume_env, *rec);
        co_return fail(text("canceled"));
    }
    if (c.state.is_canceled(id)) token->store(true);
    // The record's file held while the upload runs: its inode cannot be taken by a newer file meanwhile.
    const auto pinned = core::fs::open_regular(rec->path, O_RDONLY | O_NOFOLLOW);
    auto task = upload_missing(c.deps, *rec, merged, token);
    auto outcome = co_await std::move(task);
    if (c.deps.before_release) c.deps.before_release(id);
    release_send(c.state, id, token, generation);
    if (!outcome && outcome.error().code == k_aborted) {
        auto dropping = upload_abort_remote(c.deps, *rec, merged);
        co_await std::move(dropping);
        discard_upload_local(c.deps.resume_env, *rec);
        co_return fail(text("canceled"));
    }
    if (!outcome) co_return fail(outcome.error());
    co_return to_json(*outcome);
}

Answer upload_resumable_list(UploadCommands c, const std::string& window) {
    if (window != "main") return fail(text("forbidden"));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& rec : list_resumable_uploads(c.deps.resume_env)) {
        out.push_back(VL_TRY(parse_ordered_json(write_resume_rec(rec))));
    }
    return out;
}

boost::asio::awaitable<Answer> upload_resumable_discard(UploadCommands c, std::string window, std::string id,
                                                        HeaderPairs headers) {
    if (window != "main") co_return fail(text("forbidden"));
    auto file = resume_rec_path(c.deps.resume_env, id);
    if (!file) co_return fail(file.error());
    auto rec = load_resume_rec(c.deps.resume_env, id);
    if (!rec) {
        ::unlink(file->c_str());
        co_return null_answer();
    }
    auto dropping = upload_abort_remote(c.deps, *rec, headers);
    co_await std::move(dropping);
    // Only the file the record staged and the record itself while it is still this upload's: a newer
    // upload of the id may have written its own meanwhile.
    discard_upload_local(c.deps.resume_env, *rec);
    co_return null_answer();
}

void set_staging_size_test_limit(std::uint64_t max_bytes) {
    g_staging_size_limit.store(max_bytes, std::memory_order_relaxed);
}

}  // namespace velorn::app::transfer::upload
