#include "app/src/transfer/upload/chunked_upload.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <expected>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/transfer/answers.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::transfer::upload {

namespace asio = boost::asio;
using core::transfer::aborted;
using namespace std::chrono_literals;

nlohmann::ordered_json to_json(const UploadResult& r) {
    nlohmann::ordered_json j;
    j["status"] = r.status;
    j["body"] = r.body;
    if (r.retry_after) j["retryAfter"] = *r.retry_after;
    return j;
}

namespace {

constexpr std::uint64_t k_default_chunk = 33'554'432;
constexpr std::array<std::uint64_t, 6> k_commit_backoff{2, 3, 5, 8, 13, 20};
constexpr std::array<std::uint64_t, 5> k_chunk_backoff{0, 2, 5, 12, 20};
constexpr std::array<std::uint64_t, 4> k_init_backoff{2, 4, 8, 15};

bool token_char(unsigned char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}
bool valid_name(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), token_char); }
bool valid_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c != 127); });
}
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

std::string base_url(const ResumeRec& rec) { return rec.api_base + "/storage/uploads/" + rec.upload_id; }

// Chunk `i`'s byte range; none when its start overflows.
std::optional<std::pair<std::uint64_t, std::uint64_t>> chunk_range(const ResumeRec& rec, std::uint64_t i) {
    std::uint64_t start = 0;
    if (__builtin_mul_overflow(i, rec.chunk_size, &start)) return std::nullopt;
    if (start >= rec.size) return std::pair{start, std::uint64_t{0}};
    return std::pair{start, std::min(rec.chunk_size, rec.size - start)};
}

std::uint64_t pending_bytes(const ResumeRec& rec, const std::vector<std::uint64_t>& pending) {
    std::uint64_t sum = 0;
    for (auto i : pending) {
        if (auto r = chunk_range(rec, i)) sum += r->second;
    }
    return sum;
}

bool paused_by_credentials(long status) { return status == 401 || status == 403; }

std::optional<std::vector<std::uint64_t>> missing_member(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("missing");
    if (it == parsed->end() || !it->is_array()) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const auto& v : *it) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
        out.push_back(v.get<std::uint64_t>());
    }
    return out;
}

// The chunks the service names, each once (where it first named it); those beyond the upload are
// dropped.
std::vector<std::uint64_t> within(const ResumeRec& rec, std::vector<std::uint64_t> list) {
    std::unordered_set<std::uint64_t> seen;
    std::erase_if(list, [&](std::uint64_t i) { return i >= rec.total_chunks || !seen.insert(i).second; });
    return list;
}

asio::awaitable<Result<core::net::HttpResponse>> send(const UploadDeps& deps, core::net::HttpRequest req) {
    auto sending = core::transfer::send_following(*deps.client, std::move(req), deps.service_domain);
    co_return co_await std::move(sending);
}

asio::awaitable<bool> pause(const UploadDeps& deps, std::uint64_t secs, const core::net::CancelToken& abort) {
    auto waiting = deps.sleeper->sleep(std::chrono::seconds(secs), abort);
    co_return co_await std::move(waiting);
}

core::net::HttpRequest request(std::string method, std::string url, const HeaderPairs& headers,
                               std::chrono::seconds limit, const core::net::CancelToken& abort) {
    core::net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = headers;
    req.timeout = limit;
    req.connect_timeout = 20s;
    req.cancel = abort;
    return req;
}

constexpr std::string_view k_file_changed = "io: dosya gönderilirken değişti";

// What tells the file an upload sends apart from another one, or from itself rewritten.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_from(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

// Whether the file a record names is no longer the one its upload began with: its chunks at the service
// are then of another content than the file holds now. A record that carries the file's stamp needs that
// very file (device, inode, size and modification time); an older one, a file no older than the record.
bool changed_since_record(const ResumeEnv& env, const ResumeRec& rec) {
    struct stat file {};
    if (::stat(rec.path.c_str(), &file) != 0) return false;
    if (static_cast<std::uint64_t>(file.st_size) != rec.size) return true;
    if (rec.mtime_ns && rec.dev && rec.ino) {
        return *rec.mtime_ns != mtime_ns_of(file) || *rec.dev != static_cast<std::uint64_t>(file.st_dev) ||
               *rec.ino != static_cast<std::uint64_t>(file.st_ino);
    }
    const auto record = resume_rec_path(env, rec.id);
    struct stat saved {};
    if (!record || ::stat(record->c_str(), &saved) != 0) return false;
    return file.st_mtim.tv_sec > saved.st_mtim.tv_sec ||
           (file.st_mtim.tv_sec == saved.st_mtim.tv_sec && file.st_mtim.tv_nsec > saved.st_mtim.tv_nsec);
}

// Stamps `rec` with the file it names as it is now.
void stamp_record(ResumeRec& rec) {
    struct stat file {};
    if (::stat(rec.path.c_str(), &file) != 0) return;
    rec.mtime_ns = mtime_ns_of(file);
    rec.dev = static_cast<std::uint64_t>(file.st_dev);
    rec.ino = static_cast<std::uint64_t>(file.st_ino);
}

bool still(int fd, const std::optional<FileStamp>& expected) {
    if (!expected) return true;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && stamp_from(st) == *expected;
}

// SHA-256 of `length` bytes of the file from `offset`, read a block at a time; "io: ..." on failure,
// k_file_changed when the file is no longer the one `expected` describes (before or after the read).
std::expected<std::string, std::string> sha256_hex_of_range(const std::string& path, std::uint64_t offset,
                                                            std::uint64_t length,
                                                            const std::optional<FileStamp>& expected) {
    auto opened = core::fs::open_regular(path);
    if (!opened)
        return std::unexpected("io: " + (opened.error().not_regular() ? std::string("not a regular file")
                                                                    : Error::from_errno(opened.error().os_errno).text()));
    const core::fs::UniqueFd owned = std::move(*opened);
    const int fd = owned.get();
    if (!still(fd, expected)) return std::unexpected(std::string(k_file_changed));
    core::transfer::Sha256 digest;
    std::vector<char> block(std::min<std::uint64_t>(length, 1u << 20));
    std::uint64_t got = 0;
    while (got < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - got));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("io: " + Error::from_errno(errno).text());
        if (n == 0) return std::unexpected(std::string("io: early eof"));
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        got += static_cast<std::uint64_t>(n);
    }
    if (!still(fd, expected)) return std::unexpected(std::string(k_file_changed));
    return digest.hex();
}

struct FanOutShared {
    std::mutex mutex;  // guards the three below, one short step at a time
    std::vector<std::uint64_t> queue;
    std::vector<std::pair<std::uint64_t, std::string>> failures;
    std::optional<std::pair<std::string, std::uint16_t>> final_answer;
    std::atomic<bool> stop{false};
    std::atomic<bool> changed{false};  // the file is no longer the one the upload began with
};

// One chunk sender: takes chunks from the end of the queue until it is empty or the upload is refused.
asio::awaitable<void> upload_chunk_put(const UploadDeps& deps, const ResumeRec& rec, const HeaderPairs& headers,
                                       const std::optional<FileStamp>& stamp, FanOutShared& shared,
                                       UploadProgressReporter& progress, core::net::CancelToken abort) {
    for (;;) {
        std::uint64_t index = 0;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.final_answer || shared.stop || shared.changed || shared.queue.empty()) co_return;
            index = shared.queue.back();
            shared.queue.pop_back();
        }
        if (aborted(abort)) co_return;
        const auto range = chunk_range(rec, index);
        // The chunk is hashed as it is read and then sent straight from the file: no copy of it is held.
        std::string hash;
        std::string io_error;
        if (!range) {
            io_error = "io: chunk offset overflows";
        } else if (auto hashed = sha256_hex_of_range(rec.path, range->first, range->second, stamp)) {
            hash = std::move(*hashed);
        } else {
            io_error = std::move(hashed.error());
        }
        if (io_error == k_file_changed) {
            shared.changed = true;
            co_return;
        }
        if (!io_error.empty()) {
            std::lock_guard lock(shared.mutex);
            shared.failures.emplace_back(index, io_error);
            continue;
        }
        const std::uint64_t chunk_bytes = range->second;

        std::uint32_t attempt = 0;
        std::optional<std::uint64_t> retry_after;
        std::uint64_t buffer_waited = 0;
        std::string last_error;
        for (;;) {
            if (attempt > 0) {
                const std::uint64_t wait = std::max(k_chunk_backoff[attempt], retry_after.value_or(0));
                retry_after.reset();
                if (!co_await pause(deps, wait, abort)) co_return;
            }
            auto req = request("PUT", base_url(rec) + "/chunks/" + std::to_string(index), headers, 600s, abort);
            req.headers.emplace_back("Content-Type", "application/octet-stream");
            req.headers.emplace_back("X-Chunk-SHA256", hash);
            req.body_file = rec.path;
            req.body_file_offset = range->first;
            req.body_file_length = chunk_bytes;
            auto attempt_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
            req.on_progress = [attempt_sent, &progress](const core::net::Progress& p) {
                const std::uint64_t before = attempt_sent->exchange(p.sent);
                if (p.sent > before) progress.add_sent(p.sent - before);
            };
            auto answer = co_await send(deps, std::move(req));
            if (aborted(abort)) co_return;
            const auto rollback = [&] { progress.take_back(attempt_sent->load()); };
            if (!answer && answer.error().code == core::net::k_body_changed_code) {
                // Written to while the chunk went out: the chunk is no longer the one hashed.
                rollback();
                shared.changed = true;
                co_return;
            }
            if (!answer) {
                rollback();
                last_error = core::transfer::classify_net_error(answer.error());
                ++attempt;
            } else if (answer->status >= 200 && answer->status <= 299) {
                const std::uint64_t counted = attempt_sent->load();
                if (counted < chunk_bytes) progress.add_sent(chunk_bytes - counted);
                break;
            } else {
                rollback();
                const long status = answer->status;
                retry_after = core::transfer::parse_retry_after(answer->headers);
                if (status >= 400 && status <= 499 && status != 408 && status != 429) {
                    std::lock_guard lock(shared.mutex);
                    if (status == 409 && core::transfer::upload_conflict_code(answer->body)) {
                        shared.stop = true;
                    } else {
                        shared.final_answer = std::pair{answer->body, static_cast<std::uint16_t>(status)};
                    }
                    co_return;
                }
                if (status == 503 && core::transfer::is_buffer_full(answer->body) && buffer_waited <= 21'599) {
                    const std::uint64_t w = retry_after ? std::max<std::uint64_t>(*retry_after, 1) : 3;
                    retry_after.reset();
                    buffer_waited += w;
                    if (!co_await pause(deps, w, abort)) co_return;
                    continue;
                }
                last_error = core::transfer::server_error_text(status, answer->body);
                ++attempt;
            }
            if (attempt > 4) {
                std::lock_guard lock(shared.mutex);
                shared.failures.emplace_back(index, last_error);
                break;
            }
        }
    }
}

asio::awaitable<std::optional<std::vector<std::uint64_t>>> query_missing_chunks(const UploadDeps& deps,
                                                                               const ResumeRec& rec,
                                                                               const HeaderPairs& headers,
                                                                               core::net::CancelToken abort) {
    auto answer = co_await send(deps, request("GET", base_url(rec), headers, 60s, abort));
    if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
    co_return missing_member(answer->body);
}

struct FanOut {
    enum class Kind { AllSent, Final, Failed, Aborted } kind = Kind::AllSent;
    std::uint16_t status = 0;
    std::string text;  // the final body, or the failure
};

asio::awaitable<FanOut> upload_fan_out(const UploadDeps& deps, const ResumeRec& rec, const HeaderPairs& headers,
                                       const std::optional<FileStamp>& stamp,
                                       std::vector<std::uint64_t> pending, UploadProgressReporter& progress,
                                       core::net::CancelToken abort) {
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 1;; ++attempt) {
        FanOutShared shared;
        shared.queue = std::move(pending);
        // Two senders at once; each completes its pending value when it ends.
        std::array<core::ctx::Pending<bool>, 2> workers;
        for (auto& w : workers) {
            core::ctx::Completer<bool> done;
            w = done.pending();
            asio::co_spawn(ex, upload_chunk_put(deps, rec, headers, stamp, shared, progress, abort),
                           [done = std::make_shared<core::ctx::Completer<bool>>(std::move(done))](std::exception_ptr) {
                               done->set(true);
                           });
        }
        for (auto& w : workers) co_await core::ctx::async_join(w);
        if (aborted(abort)) co_return FanOut{FanOut::Kind::Aborted};
        if (shared.changed) {
            // The chunks at the service are of another file than those still to come: none may be kept.
            co_await upload_abort_remote(deps, rec, headers);
            discard_upload_local(deps.resume_env, rec);
            co_return FanOut{FanOut::Kind::Failed, 0, std::string(k_file_changed)};
        }
        if (shared.stop) co_return FanOut{};
        if (shared.final_answer) {
            const auto [body, status] = *shared.final_answer;
            if (!paused_by_credentials(status)) {
                if (status != 404) co_await upload_abort_remote(deps, rec, headers);
                discard_upload_local(deps.resume_env, rec);
            }
            co_return FanOut{FanOut::Kind::Final, status, body};
        }
        if (shared.failures.empty()) co_return FanOut{};
        if (attempt == 3) co_return FanOut{FanOut::Kind::Failed, 0, shared.failures.front().second};
        if (!co_await pause(deps, 5, abort)) co_return FanOut{FanOut::Kind::Aborted};
        auto missing = co_await query_missing_chunks(deps, rec, headers, abort);
        if (missing) {
            pending = within(rec, std::move(*missing));
        } else {
            pending.clear();
            for (auto it = shared.failures.rbegin(); it != shared.failures.rend(); ++it) pending.push_back(it->first);
        }
    }
}

}  // namespace

HeaderPairs build_header_map(const HeaderPairs& pairs) {
    HeaderPairs out;
    for (const auto& [name, value] : pairs) {
        if (!valid_name(name) || !valid_value(value)) continue;
        const std::string l = lower(name);
        std::erase_if(out, [&](const auto& p) { return lower(p.first) == l; });
        out.emplace_back(name, value);
    }
    return out;
}

HeaderPairs merged_resume_headers(const HeaderPairs& caller, const ResumeRec& rec) {
    HeaderPairs out;
    const HeaderPairs vl = extra_vl_headers(caller);
    for (const auto& p : caller) {
        if (std::find(vl.begin(), vl.end(), p) == vl.end()) out.push_back(p);
    }
    out.insert(out.end(), rec.extra_headers.begin(), rec.extra_headers.end());
    return out;
}

std::string init_request_body(const InitRequest& job) {
    nlohmann::ordered_json j;
    j["fileName"] = job.file_name;
    j["fileSize"] = job.size;
    j["contentType"] = job.mime ? nlohmann::ordered_json(*job.mime) : nlohmann::ordered_json(nullptr);
    j["folderId"] = job.folder_id ? nlohmann::ordered_json(*job.folder_id) : nlohmann::ordered_json(nullptr);
    if (job.target) j["target"] = *job.target;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ResumeRec> parse_upload_init(const nlohmann::json& a, const InitRequest& job) {
    if (!a.is_object()) return fail(Error::message("uploadId yok"));
    auto id = a.find("uploadId");
    std::string upload_id;
    if (id != a.end() && id->is_string()) {
        upload_id = id->get<std::string>();
    } else if (const auto n = id != a.end() ? json_int64(*id) : std::nullopt) {
        upload_id = std::to_string(*n);
    } else {
        return fail(Error::message("uploadId yok"));
    }
    if (upload_id.empty() || upload_id.size() > 128 ||
        !std::all_of(upload_id.begin(), upload_id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        })) {
        return fail(Error::message("geçersiz uploadId"));
    }
    const auto u64_of = [](const nlohmann::json& v) -> std::optional<std::uint64_t> {
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return v.get<std::uint64_t>();
        return std::nullopt;
    };
    std::uint64_t chunk = k_default_chunk;
    if (auto c = a.find("chunkSize"); c != a.end()) chunk = u64_of(*c).value_or(k_default_chunk);
    const auto needed = [&](std::uint64_t cs) { return job.size / cs + (job.size % cs ? 1 : 0); };
    std::uint64_t total = 0;
    if (auto t = a.find("totalChunks"); t != a.end()) {
        auto v = u64_of(*t);
        if (!v) return fail(Error::message("geçersiz parça sayısı"));
        total = *v;
    } else {
        total = std::max<std::uint64_t>(1, needed(std::max<std::uint64_t>(chunk, 1)));
    }
    if (!chunk_size_ok(job.size, chunk)) return fail(Error::message("geçersiz parça boyutu"));
    if (total != std::max<std::uint64_t>(1, needed(chunk))) return fail(Error::message("geçersiz parça sayısı"));
    ResumeRec rec;
    rec.id = job.id;
    rec.upload_id = upload_id;
    rec.path = job.path;
    rec.file_name = job.file_name;
    rec.size = job.size;
    rec.chunk_size = chunk;
    rec.total_chunks = total;
    rec.api_base = job.api_base;
    rec.folder_id = job.folder_id;
    rec.keep = job.keep;
    rec.extra_headers = extra_vl_headers(job.headers);
    return rec;
}

std::optional<std::vector<std::uint64_t>> parse_missing_chunks(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto e = parsed->find("error");
    if (e == parsed->end() || !e->is_string() || e->get<std::string>() != "missing_chunks") return std::nullopt;
    return missing_member(body);
}

asio::awaitable<void> upload_abort_remote(const UploadDeps& deps, const ResumeRec& rec, HeaderPairs headers) {
    // The whole step is given up after 15 seconds.
    co_await upload_drop_remote(deps, rec, std::move(headers), 15s, nullptr);
}

asio::awaitable<void> upload_drop_remote(const UploadDeps& deps, const ResumeRec& rec, HeaderPairs headers,
                                         std::chrono::seconds limit, core::net::CancelToken abort) {
    auto req = request("DELETE", base_url(rec), {}, limit, abort);
    req.headers = build_header_map(headers);
    for (auto& [name, value] : headers) core::secret_store::wipe_string(value);
    req.connect_timeout = std::min<std::chrono::milliseconds>(req.connect_timeout, limit);
    (void)co_await send(deps, std::move(req));
}

asio::awaitable<Result<UploadResult>> upload_complete(const UploadDeps& deps, ResumeRec rec, HeaderPairs pairs,
                                                      std::vector<std::uint64_t> pending,
                                                      core::net::CancelToken abort) {
    const HeaderPairs headers = build_header_map(pairs);
    const auto aborted_result = [] { return fail(std::string(k_aborted)); };
    std::uint64_t p = pending_bytes(rec, pending);
    UploadProgressReporter progress(deps.emit, *deps.merging, *deps.clock, rec.id, rec.size,
                                    rec.size - std::min(p, rec.size));
    progress.report(rec.size - std::min(p, rec.size), true);
    // The file as it is when its chunks begin to go: each chunk is read only from that file.
    const std::optional<FileStamp> stamp = file_stamp(rec.path);

    auto fan = co_await upload_fan_out(deps, rec, headers, stamp, std::move(pending), progress, abort);
    if (fan.kind == FanOut::Kind::Aborted) co_return aborted_result();
    if (fan.kind == FanOut::Kind::Final) co_return UploadResult{fan.status, fan.text, {}};
    if (fan.kind == FanOut::Kind::Failed) co_return fail(Error::message(fan.text));

    const auto commit_start = deps.clock->now();
    std::uint32_t passes = 0, retries = 0, accepted = 0;
    progress.merging_begin(std::nullopt);
    const auto over_deadline = [&] { return deps.clock->now() - commit_start > std::chrono::seconds(21'600); };
    const auto end_commit = [&](std::uint64_t missing) { progress.merging_end(missing); };

    for (;;) {
        auto req = request("POST", base_url(rec) + "/complete", headers, 300s, abort);
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = "{}";
        auto answer = co_await send(deps, std::move(req));
        if (aborted(abort)) co_return aborted_result();
        std::optional<std::vector<std::uint64_t>> resend;
        if (!answer) {
            if (++retries > 12) {
                end_commit(0);
                co_return fail(Error::message(core::transfer::classify_net_error(answer.error())));
            }
            progress.merging_begin(std::nullopt);
            if (!co_await pause(deps, k_commit_backoff[std::min<std::size_t>(retries - 1, 5)], abort)) {
                co_return aborted_result();
            }
            if (over_deadline()) {
                end_commit(0);
                co_return fail(Error::message("net:timeout"));
            }
            continue;
        }
        const long status = answer->status;
        const std::string& body = answer->body;
        const auto retry_after = core::transfer::parse_retry_after(answer->headers);
        // A completion asked again after its answer was lost finds the service still assembling the file
        // from the first request, or done with it: neither refuses the upload.
        const auto conflict = status == 409 ? core::transfer::upload_conflict_code(body) : std::nullopt;
        bool final_answer = false;
        if (status == 400) {
            if (passes >= 3) {
                final_answer = true;
            } else if (auto m = parse_missing_chunks(body); m && !m->empty()) {
                resend = std::move(m);
            } else {
                final_answer = true;
            }
        } else if (status == 202 || conflict == "merging") {
            progress.merging_begin(read_merge_groups(body));
            retries = 0;
            ++accepted;
            if (accepted % 6 == 0 && passes <= 2) {
                auto m = co_await query_missing_chunks(deps, rec, headers, abort);
                if (m && !m->empty()) resend = std::move(m);
            }
            if (!resend) {
                auto waiting = deps.sleeper->sleep(2500ms, abort);
                if (!co_await std::move(waiting)) co_return aborted_result();
                if (over_deadline()) {
                    end_commit(0);
                    co_return fail(Error::message("net:timeout"));
                }
                continue;
            }
        } else if (status == 500 || status == 502 || status == 503 || status == 504 || status == 408) {
            if (retries < 12) {
                ++retries;
                progress.merging_begin(std::nullopt);
                const std::uint64_t wait = std::max(retry_after.value_or(0),
                                                    k_commit_backoff[std::min<std::size_t>(retries - 1, 5)]);
                if (!co_await pause(deps, wait, abort)) co_return aborted_result();
                if (over_deadline()) {
                    end_commit(0);
                    co_return fail(Error::message("net:timeout"));
                }
                continue;
            }
            final_answer = true;
        } else {
            final_answer = true;
        }

        if (final_answer) {
            const bool refused = status >= 400 && status <= 499 && status != 408 && status != 429 &&
                                 body.find("missing_chunks") == std::string::npos;
            if ((status >= 200 && status <= 299) || conflict == "already_completed") {
                discard_upload_local(deps.resume_env, rec);
            } else if (refused && !paused_by_credentials(status)) {
                if (status != 404) co_await upload_abort_remote(deps, rec, headers);
                discard_upload_local(deps.resume_env, rec);
            }
            end_commit(0);
            co_return UploadResult{static_cast<std::uint16_t>(status), body, {}};
        }

        // A re-send pass of the chunks the service still lacks, in the order it named them.
        ++passes;
        std::vector<std::uint64_t> next = within(rec, std::move(*resend));
        std::reverse(next.begin(), next.end());
        p = pending_bytes(rec, next);
        progress.merging_end(p);
        auto again = co_await upload_fan_out(deps, rec, headers, stamp, std::move(next), progress, abort);
        if (again.kind == FanOut::Kind::Aborted) co_return aborted_result();
        if (again.kind == FanOut::Kind::Final) co_return UploadResult{again.status, again.text, {}};
        if (again.kind == FanOut::Kind::Failed) co_return fail(Error::message(again.text));
        retries = 0;
        accepted = 0;
        progress.merging_begin(std::nullopt);
    }
}

asio::awaitable<Result<UploadResult>> upload_missing(const UploadDeps& deps, ResumeRec rec, HeaderPairs pairs,
                                                     core::net::CancelToken abort) {
    const HeaderPairs headers = build_header_map(pairs);
    if (changed_since_record(deps.resume_env, rec)) {
        co_await upload_abort_remote(deps, rec, headers);
        discard_upload_local(deps.resume_env, rec);
        co_return fail(Error::message(std::string(k_file_changed)));
    }
    auto answer = co_await send(deps, request("GET", base_url(rec), headers, 600s, abort));
    if (aborted(abort)) co_return fail(std::string(k_aborted));
    if (!answer) co_return fail(Error::message(core::transfer::classify_net_error(answer.error())));
    if (answer->status == 404) {
        discard_upload_local(deps.resume_env, rec);
        co_return UploadResult{404, answer->body, {}};
    }
    if (answer->status < 200 || answer->status > 299) {
        co_return fail(Error::message(core::transfer::server_error_text(answer->status, answer->body)));
    }
    auto list = within(rec, missing_member(answer->body).value_or(std::vector<std::uint64_t>{}));
    auto completing = upload_complete(deps, std::move(rec), pairs, std::move(list), abort);
    co_return co_await std::move(completing);
}

asio::awaitable<Result<UploadResult>> upload_init(const UploadDeps& deps, InitRequest job,
                                                  std::function<bool(ResumeRec&)> keep_record,
                                                  core::net::CancelToken abort) {
    const HeaderPairs headers = build_header_map(job.headers);
    const auto drop_staged = [&] {
        if (!job.keep) remove_same_file(job.path, job.dev, job.ino);
    };
    nlohmann::json answer_json;
    if (job.init) {
        answer_json = *job.init;
    } else {
        for (std::size_t tries = 0;; ++tries) {
            auto req = request("POST", job.api_base + "/storage/uploads", headers, 600s, abort);
            const auto& inst = job.init_instance;
            if (inst && !inst->empty() && inst->size() <= 64 &&
                std::all_of(inst->begin(), inst->end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
                })) {
                req.headers.emplace_back("X-Client-Instance", *inst);
            }
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = init_request_body(job);
            auto answer = co_await send(deps, std::move(req));
            if (aborted(abort)) co_return fail(std::string(k_aborted));
            if (!answer) {
                drop_staged();
                co_return fail(Error::message(core::transfer::classify_net_error(answer.error())));
            }
            if (core::transfer::is_server_unavailable(answer->status, answer->body) && tries < k_init_backoff.size()) {
                const auto ra = core::transfer::parse_retry_after(answer->headers);
                if (!co_await pause(deps, std::max(k_init_backoff[tries], ra.value_or(0)), abort)) {
                    co_return fail(std::string(k_aborted));
                }
                continue;
            }
            if (answer->status < 200 || answer->status > 299) {
                drop_staged();
                co_return UploadResult{static_cast<std::uint16_t>(answer->status), answer->body, {}};
            }
            auto parsed = parse_json(answer->body);
            if (!parsed) co_return fail(Error::message(parsed.error().text()));
            answer_json = std::move(*parsed);
            break;
        }
    }
    auto rec = parse_upload_init(answer_json, job);
    if (!rec) {
        drop_staged();
        co_return fail(rec.error());
    }
    stamp_record(*rec);
    // Another file under the staged file's name by now (a newer upload of the id after a sign-out):
    // the record would describe that one.
    if (job.dev && job.ino && (rec->dev != job.dev || rec->ino != job.ino)) {
        co_await upload_abort_remote(deps, *rec, headers);
        co_return fail(Error::message(std::string(k_file_changed)));
    }
    if (!keep_record) {
        save_resume_rec(deps.resume_env, *rec);
    } else if (!keep_record(*rec)) {
        drop_staged();
        co_return fail(std::string(k_aborted));
    }
    std::vector<std::uint64_t> pending;
    for (std::uint64_t i = rec->total_chunks; i-- > 0;) pending.push_back(i);
    auto completing = upload_complete(deps, std::move(*rec), job.headers, std::move(pending), abort);
    co_return co_await std::move(completing);
}

}  // namespace velorn::app::transfer::upload
