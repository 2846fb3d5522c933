#include "app/src/transfer/download/task.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

#include "app/src/transfer/download/move_file.hpp"
#include "app/src/transfer/download/partial_file.hpp"
#include "app/src/transfer/download/resume_decision.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/free_space.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/transfer/answers.hpp"

namespace velorn::app::transfer::download {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::transfer::aborted;

nlohmann::ordered_json to_json(const DlResult& r) {
    const auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["status"] = r.status;
    j["loaded"] = r.loaded;
    j["total"] = r.total;
    j["path"] = opt(r.path);
    j["code"] = opt(r.code);
    j["message"] = opt(r.message);
    j["canceled"] = r.canceled;
    return j;
}

namespace {

constexpr std::array<std::uint64_t, 6> k_pause_secs{1, 2, 4, 8, 15, 30};
constexpr int k_max_attempts = 6;
constexpr int k_max_restarts = 4;

bool transient(long s) { return s == 408 || s == 500 || s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 527); }

bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    for (unsigned char c : n) {
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return true;
}

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// The whole size an unsatisfiable range's "bytes */N" names.
std::optional<std::uint64_t> unsatisfied_range_total(std::string_view text) {
    constexpr std::string_view prefix = "bytes */";
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.starts_with(prefix)) return std::nullopt;
    return core::transfer::parse_u64_plus(text.substr(prefix.size()));
}

// The download's own headers: Range and If-Range are ours; a later pair replaces an earlier one. No
// content or transfer coding is asked for: nothing decodes one, and the file would be saved encoded.
HeaderPairs request_headers(const HeaderPairs& given) {
    HeaderPairs out;
    for (const auto& [name, value] : given) {
        const std::string l = lower(name);
        if (l == "range" || l == "if-range" || l == "accept-encoding" || l == "te" || !valid_header_name(name) ||
            !valid_header_value(value))
            continue;
        std::erase_if(out, [&](const auto& p) { return lower(p.first) == l; });
        out.emplace_back(name, value);
    }
    out.emplace_back("Accept-Encoding", "identity");
    return out;
}

// The content coding a 2xx answer's body is in, when it is one: such a body is an encoding of the
// file, not the file, and nothing here decodes it.
std::optional<std::string> body_coding(const core::net::Headers& h) {
    for (auto [it, end] = h.equal_range("content-encoding"); it != end; ++it) {
        std::string_view v = it->second;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!v.empty() && lower(std::string(v)) != "identity") return std::string(v);
    }
    return std::nullopt;
}

// The length of the regular file under the name; a link or anything else there counts as no bytes.
std::uint64_t file_size_or_zero(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The partial file the task's bodies went into, held from the first answer that wrote to it until a
// restart drops it: the one measured, written again and finally moved, whatever its name holds later.
struct HeldPart {
    std::mutex mutex;
    core::fs::UniqueFd fd;

    void drop() {
        std::lock_guard lock(mutex);
        fd = core::fs::UniqueFd();
    }
    // Its length; before there is one, the length of the file under the name.
    std::uint64_t size(const fs::path& partial) {
        std::lock_guard lock(mutex);
        if (!fd.valid()) return file_size_or_zero(partial);
        struct stat st {};
        return ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
};

// The outcome of a blocking job; a job that did not complete gives its failure's description.
asio::awaitable<Result<>> join_blocking(core::ctx::Pending<Result<>> job) {
    auto joined = co_await core::ctx::async_join(std::move(job));
    if (!joined) co_return fail(Error::message(joined.error().what));
    co_return *joined;
}

struct LastError {
    std::uint16_t status = 0;
    std::string code = "net:other";
};

// What an answer's headers make of the partial file and the sidecar.
struct HeadOutcome {
    long status = 0;
    ResumeDecision decision = ResumeDecision::Fresh;
    std::uint64_t known_total = 0;
    // The full size this answer's headers announced (Content-Range total, else Content-Length).
    std::optional<std::uint64_t> announced;
    // The size no body byte may pass: the announced one, else the known total when there is one.
    std::optional<std::uint64_t> bound;
    Sidecar sidecar;
    bool write_sidecar = false;
    std::optional<Error> io_error;  // "io: <description>"
    std::optional<std::string> coding;  // the body's content coding: nothing of it is written
};

// Filled on the client's strand by the headers hook, read by the task after the answer.
struct HeadSlot {
    std::mutex mutex;
    std::optional<HeadOutcome> outcome;
    std::atomic<std::uint64_t> base{0};  // the bytes before the body in the partial file
    std::atomic<std::uint64_t> total{0};  // the known total once the answer's headers are read
    std::atomic<std::uint64_t> bound{0};  // the size no body byte may pass; 0: none known
    std::atomic<bool> head_read{false};
    std::atomic<std::int64_t> head_at_ms{0};  // steady clock, when the headers were read
    core::fs::FreeSpaceLooks space_looks;  // by body bytes; used on the client's strand only
    // Set when the disk has no room for the body: it ends the request.
    core::net::CancelToken space_low = std::make_shared<std::atomic<bool>>(false);
};

// Whether the file system of the partial file has no room for the `to_come` bytes still to come, or,
// for a body of no known size, less than `floor` free (core/src/fs/free_space.hpp).
bool room_short(HeldPart& part, std::optional<std::uint64_t> to_come, std::uint64_t floor) {
    std::lock_guard lock(part.mutex);
    return part.fd.valid() && core::fs::room_short(part.fd.get(), to_come, floor);
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a body's `bytes` are progress that earns the attempts back: data, at a byte a second or more
// since its headers. A server trickling a byte now and then, just inside the stall limit, would
// otherwise keep one download retrying for ever.
bool made_progress(const HeadSlot& head, std::uint64_t bytes) {
    if (bytes == 0) return false;
    const std::int64_t elapsed = steady_ms() - head.head_at_ms.load();
    if (elapsed <= 0 || bytes > static_cast<std::uint64_t>(elapsed)) return true;
    return bytes * 1000 >= static_cast<std::uint64_t>(elapsed);
}

HeadOutcome read_head(std::uint64_t offset, long status, const core::net::Headers& h, const Sidecar& sc,
                      std::uint64_t known_total, std::optional<std::uint64_t> expected, const std::string& hash) {
    HeadOutcome out;
    out.status = status;
    out.known_total = known_total;
    out.sidecar = sc;
    const auto etag = core::transfer::header_text(h, "etag");
    const auto lm = core::transfer::header_text(h, "last-modified");
    const auto cr = core::transfer::header_text(h, "content-range");
    out.decision = resume_decision(offset, status, cr, sc, etag, lm);
    if (out.decision == ResumeDecision::Mismatch) return out;
    const bool fresh = out.decision == ResumeDecision::Fresh;
    const auto range = cr ? core::transfer::parse_content_range(*cr) : std::nullopt;
    const auto length = core::transfer::header_text(h, "content-length");
    const auto length_n = length ? core::transfer::parse_u64_plus(*length) : std::nullopt;
    if (range && range->total) {
        out.announced = *range->total;
    } else if (length_n) {
        out.announced = *length_n + (fresh ? 0 : offset);
    }
    if (out.announced) {
        out.known_total = *out.announced;
    } else if (fresh) {
        out.known_total = expected.value_or(0);
    }
    if (out.known_total != 0) out.bound = out.known_total;
    if (fresh) {
        out.sidecar = Sidecar{hash, etag, lm, out.known_total};
        out.write_sidecar = true;
    } else if ((sc.total == 0 && out.known_total != 0) || (!sc.etag && etag) || (!sc.last_modified && lm)) {
        if (out.sidecar.total == 0) out.sidecar.total = out.known_total;
        if (!out.sidecar.etag) out.sidecar.etag = etag;
        if (!out.sidecar.last_modified) out.sidecar.last_modified = lm;
        out.write_sidecar = true;
    }
    return out;
}

}  // namespace

asio::awaitable<Result<DlResult>> download_task(const DownloadDeps& deps, DlArgs args,
                                                std::shared_ptr<const pathguard::HeldPath> held,
                                                core::net::CancelToken abort) {
    // Names under /proc/self/fd: valid only while `held` is, so each hook and job below keeps it.
    const fs::path dest = held->io_path();
    const fs::path partial = partial_path(dest);
    const std::string hash = url_sha256(args.url);
    const HeaderPairs headers = request_headers(args.headers);
    Sidecar sc = read_sidecar(dest).value_or(Sidecar{});
    if (sc.url_sha256 != hash) sc = Sidecar{hash, {}, {}, 0};

    int attempts = 0;
    int restarts = 0;
    std::uint64_t known_total = sc.total ? sc.total : args.expected_size.value_or(0);
    LastError last;
    std::optional<std::uint64_t> retry_after;
    bool last_body_announced = false;  // whether the latest 2xx answer gave its size
    auto last_event = std::make_shared<std::atomic<std::int64_t>>(0);
    auto part = std::make_shared<HeldPart>();

    const auto emit_progress = [&deps, id = args.id](std::uint64_t loaded, std::uint64_t total) {
        if (!deps.emit) return;
        nlohmann::ordered_json p;
        p["id"] = id;
        p["loaded"] = loaded;
        p["total"] = total;
        deps.emit("download://progress", p);
    };
    const auto restart = [&] {
        (void)remove_partial_download(dest);
        part->drop();
        sc = Sidecar{hash, {}, {}, 0};
        known_total = 0;
        if (++restarts >= k_max_restarts) {
            last = {0, "changed"};
            attempts = k_max_attempts + 1;
        }
    };

    for (;;) {
        if (attempts > k_max_attempts) break;
        if (attempts > 0) {
            std::uint64_t wait = k_pause_secs[static_cast<std::size_t>(attempts - 1)];
            if (retry_after && *retry_after > wait) wait = *retry_after;
            retry_after.reset();
            auto pause = deps.sleeper->sleep(std::chrono::seconds(wait), abort);
            const bool slept = co_await std::move(pause);
            if (!slept) co_return fail(std::string(k_aborted));
        }
        if (aborted(abort)) co_return fail(std::string(k_aborted));

        const std::uint64_t offset = part->size(partial);
        if (known_total != 0) {
            if (offset > known_total) {
                restart();
                continue;
            }
            if (offset == known_total && offset == sc.total) break;
        }
        if (offset == 0) {
            std::error_code ec;
            // Gone for good before a record of the new version stands beside its name.
            if (fs::remove(partial, ec)) (void)core::fs::sync_folder(partial.parent_path());
            part->drop();
        }

        core::net::HttpRequest req;
        req.method = "GET";
        req.url = args.url;
        req.headers = headers;
        if (offset > 0) {
            req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            if (auto v = if_range_value(sc)) req.headers.emplace_back("If-Range", *v);
        }
        req.response_file = partial;
        req.timeout = std::chrono::milliseconds(0);
        req.connect_timeout = std::chrono::seconds(20);
        req.low_speed_bytes = static_cast<std::uint64_t>(deps.stall_window.count());
        req.low_speed_window = deps.stall_window;
        req.cancel = abort;
        // The answer's headers decide, before any body byte is stored, whether the body continues the
        // partial file, replaces it or does not fit; the sidecar is written then, so the bytes of an
        // attempt that breaks off stay usable by the next one.
        auto head = std::make_shared<HeadSlot>();
        req.on_headers = [head, part, offset, sc, known_total, expected = args.expected_size, hash, dest, partial,
                          held](
                             long status, const core::net::Headers& h) {
            HeadOutcome out = read_head(offset, status, h, sc, known_total, expected, hash);
            out.coding = body_coding(h);
            int file = -1;
            if (out.decision != ResumeDecision::Mismatch && !out.coding) {
                std::lock_guard lock(part->mutex);
                // A partial file begun from nothing has its record beside it before it exists.
                bool recorded = false;
                if (!part->fd.valid() && offset == 0 && out.decision == ResumeDecision::Fresh) {
                    if (auto w = write_sidecar(dest, out.sidecar); !w) out.io_error = w.error();
                    else recorded = true;
                }
                if (!part->fd.valid() && !out.io_error) {
                    auto opened = core::fs::open_or_create_regular(AT_FDCWD, partial.c_str(),
                                                                   O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
                    if (opened) {
                        part->fd = std::move(*opened);
                        // Tells a later start that the file is ours to drop should its sidecar be lost.
                        core::fs::mark_part_owner(part->fd.get());
                    } else if (opened.error().not_regular()) out.io_error = Error::message("io: not a regular file");
                    else out.io_error = Error::message("io: " + Error::from_errno(opened.error().os_errno).text());
                }
                file = part->fd.get();
                // A body from byte 0 empties the old bytes before its record names the new version.
                struct stat st {};
                const bool empty = recorded && ::fstat(file, &st) == 0 && st.st_size == 0;
                if (!out.io_error && out.decision == ResumeDecision::Fresh) {
                    if (!empty) {
                        if (auto w = start_partial_over(file, dest, out.sidecar); !w) out.io_error = w.error();
                    }
                } else if (!out.io_error && out.write_sidecar) {
                    if (auto w = write_sidecar(dest, out.sidecar); !w) out.io_error = w.error();
                }
            }
            const auto target = out.io_error || out.coding || out.decision == ResumeDecision::Mismatch
                                    ? core::net::BodyTarget::Stop
                                    : out.decision == ResumeDecision::Fresh ? core::net::BodyTarget::Replace
                                                                            : core::net::BodyTarget::Append;
            const std::uint64_t base = out.decision == ResumeDecision::Fresh ? 0 : offset;
            // No byte past the size the file is to have reaches it.
            std::optional<std::uint64_t> cap;
            if (out.bound) cap = *out.bound > base ? *out.bound - base : 0;
            head->base.store(base);
            head->head_at_ms.store(steady_ms());
            head->total.store(out.known_total);
            head->bound.store(out.bound.value_or(0));
            head->head_read.store(true);
            std::lock_guard lock(head->mutex);
            head->outcome = std::move(out);
            return core::net::BodyPlan(target, cap, file);
        };
        // Counted against this answer's total (its headers may have changed it), only once they are read.
        req.operation_cancel = head->space_low;
        req.on_progress = [emit_progress, last_event, head, part, floor = deps.min_free_bytes](
                              const core::net::Progress& p) {
            if (!head->head_read.load()) return;
            if (head->space_looks.due(p.received)) {
                std::optional<std::uint64_t> to_come;
                if (const std::uint64_t bound = head->bound.load(); bound != 0) {
                    const std::uint64_t at = head->base.load() + p.received;
                    to_come = bound > at ? bound - at : 0;
                }
                if (room_short(*part, to_come, floor)) head->space_low->store(true);
            }
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
            auto prev = last_event->load();
            if (now - prev < 200 || !last_event->compare_exchange_strong(prev, now)) return;
            const std::uint64_t base = head->base.load();
            const std::uint64_t known = head->total.load();
            const std::uint64_t total = known ? known : (p.received_total ? base + p.received_total : 0);
            emit_progress(base + p.received, total);
        };

        auto sending = core::transfer::send_following(*deps.client, std::move(req), deps.service_domain);
        auto answer = co_await std::move(sending);
        if (aborted(abort)) co_return fail(std::string(k_aborted));
        std::optional<HeadOutcome> took;
        {
            std::lock_guard lock(head->mutex);
            took = std::move(head->outcome);
        }
        if (took && took->io_error) co_return fail(*took->io_error);
        if (took && took->coding) {
            // The server sends an encoding of the file though none was accepted: another attempt would
            // get the same. The partial file and its record stay as they were.
            DlResult r;
            r.status = static_cast<std::uint16_t>(took->status);
            r.loaded = offset;
            r.total = known_total;
            r.code = "net:other";
            r.message = "Content-Encoding";
            if (took->coding->size() <= 64 &&
                std::all_of(took->coding->begin(), took->coding->end(), [](char c) { return c > 32 && c < 127; }))
                *r.message += ": " + *took->coding;
            co_return r;
        }
        if (head->space_low->load()) {
            // A body of no known size could go on for ever: nothing of it is worth the space it takes.
            if (took && !took->bound) {
                (void)remove_partial_download(dest);
                part->drop();
            }
            co_return fail(Error::message("io: " + Error::from_errno(ENOSPC).text()));
        }
        if (took && took->decision == ResumeDecision::Mismatch) {
            restart();
            continue;
        }
        if (took) {
            sc = took->sidecar;
            known_total = took->known_total;
            last_body_announced = took->announced.has_value();
        }

        if (!answer && took && took->bound && answer.error().code == "too_large") {
            // The body ran past the size announced or expected: the server is not sending that file.
            // Its bytes go with the sidecar, so that a later start cannot take a file cut at that size
            // for the finished one.
            (void)remove_partial_download(dest);
            part->drop();
            DlResult r;
            r.status = static_cast<std::uint16_t>(took->status);
            r.total = known_total;
            r.code = "net:other";
            co_return r;
        }
        if (!answer) {
            if (took) {
                // A 2xx body broke off: what reached the file stays for the next attempt.
                const std::uint64_t base = took->decision == ResumeDecision::Fresh ? 0 : offset;
                const std::uint64_t kept = part->size(partial);
                emit_progress(kept, known_total);
                if (kept > base && made_progress(*head, kept - base)) attempts = 0;
                last = {static_cast<std::uint16_t>(took->status), core::transfer::classify_net_error(answer.error())};
            } else {
                last = {0, core::transfer::classify_net_error(answer.error())};
            }
            ++attempts;
            continue;
        }

        const long status = answer->status;
        if (status == 416 && offset > 0) {
            // A body of unannounced size ended short of the expected total and the server has nothing
            // past it: its file is shorter than expected, and fetching it again would only end short.
            const auto cr = core::transfer::header_text(answer->headers, "content-range");
            const auto whole = cr ? unsatisfied_range_total(*cr) : std::nullopt;
            if (last.code == "incomplete" && !last_body_announced && whole == offset && known_total > offset) {
                (void)remove_partial_download(dest);
                part->drop();
                DlResult r;
                r.status = last.status;
                r.total = known_total;
                r.code = last.code;
                co_return r;
            }
            restart();
            continue;
        }
        if (status < 200 || status > 299 || !took) {
            retry_after = core::transfer::parse_retry_after(answer->headers);
            if (transient(status)) {
                last = {static_cast<std::uint16_t>(status), "HTTP " + std::to_string(status)};
                ++attempts;
                continue;
            }
            auto [code, message] = core::transfer::http_error_detail(status, answer->body);
            DlResult r;
            r.status = static_cast<std::uint16_t>(status);
            r.loaded = offset;
            r.total = known_total;
            r.code = code;
            r.message = message;
            co_return r;
        }

        const bool fresh = took->decision == ResumeDecision::Fresh;
        const std::uint64_t body = answer->body_bytes;
        const std::uint64_t loaded = (fresh ? 0 : offset) + body;
        emit_progress(loaded, known_total);
        if (made_progress(*head, body)) attempts = 0;
        if (known_total == 0) {
            known_total = loaded;
            sc.total = loaded;
            (void)write_sidecar(dest, sc);
            break;
        }
        if (loaded < known_total) {
            last = {static_cast<std::uint16_t>(status), "incomplete"};
            ++attempts;
            continue;
        }
        break;
    }

    // Final check.
    const std::uint64_t length = part->size(partial);
    bool finish = false;
    if (attempts <= k_max_attempts) {
        if (known_total != 0 && length == known_total) {
            finish = true;
        } else if (known_total == 0 && length == 0) {
            finish = true;
        }
    }
    if (!finish) {
        DlResult r;
        r.status = last.status;
        r.loaded = length;
        r.total = known_total;
        r.code = last.code;
        co_return r;
    }
    auto job = core::ctx::core_spawn_blocking([partial, dest, known_total, part, held] {
        std::lock_guard lock(part->mutex);
        auto moved = move_file(partial, dest, known_total, part->fd.get());
        if (!moved) return moved;
        // The finished file is the user's: it keeps no writer's mark once under its name (a crash before
        // leaves a marked partial).
        core::fs::unmark_placed(part->fd);
        // The record goes for good before the answer: one left by a crash would stand beside the
        // finished file.
        std::error_code gone;
        if (fs::remove(sidecar_path(dest), gone)) (void)core::fs::sync_folder(dest.parent_path());
        return moved;
    });
    auto joining = join_blocking(std::move(job));
    auto moved = co_await std::move(joining);
    if (!moved) co_return fail(moved.error());
    DlResult r;
    r.ok = true;
    r.status = 200;
    r.loaded = length;
    r.total = std::max(known_total, length);
    // A folder of the destination renamed meanwhile: the file is where the held folder is now.
    r.path = held->now_at().string();
    co_return r;
}

}  // namespace velorn::app::transfer::download
