#include "app/src/programs/installed/package_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>

#include "app/src/lib/app.hpp"
#include "app/src/programs/installed/package_files.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/programs/installed/progress.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/net/url.hpp"

#ifndef VELORN_PROGRAMS_PUBKEY
#define VELORN_PROGRAMS_PUBKEY ""
#endif

namespace velorn::app::programs::installed {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t v = 0;
    if (s.empty() || std::from_chars(s.data(), s.data() + s.size(), v).ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

// The request settings every package request shares: no time limit while data flows, the idle limit
// of silence ends it; redirects only within the service's host.
core::net::HttpRequest package_request(const std::string& url, std::chrono::seconds idle) {
    core::net::HttpRequest r;
    r.url = url;
    r.timeout = std::chrono::milliseconds(0);
    r.connect_timeout = std::chrono::seconds(20);
    r.low_speed_bytes = 1;
    r.low_speed_window = idle;
    r.follow_same_host_redirects = true;
    r.max_body_in_memory = 64 * 1024;
    return r;
}

Error user(std::string text) { return Error::message(std::move(text)); }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

struct InFlight {
    ProgramsState& state;
    std::string digest;
    ~InFlight() { state.end_download(digest); }
};

}  // namespace

std::string percent_encode_segment(std::string_view s) { return core::net::percent_encode(s); }

std::string program_signing_key_text() {
    if (const char* env = std::getenv("VELORN_PROGRAMS_PUBKEY"); env && *env) return env;
    return VELORN_PROGRAMS_PUBKEY;
}

ResponseCheck package_response_check(long status, std::uint64_t offset, const std::optional<std::string>& content_range,
                                     std::uint64_t size) {
    if (status == 200) return std::uint64_t{0};
    if (status == 206) {
        if (!content_range || !content_range->starts_with("bytes ")) return ResponseRestart{};
        const std::string_view v = std::string_view(*content_range).substr(6);
        const auto slash = v.find('/');
        if (slash == std::string_view::npos) return ResponseRestart{};
        const auto range = v.substr(0, slash);
        const auto dash = range.find('-');
        if (dash == std::string_view::npos) return ResponseRestart{};
        const auto start = parse_decimal(range.substr(0, dash));
        const auto total_text = v.substr(slash + 1);
        const auto total = parse_decimal(total_text);
        if (!start || *start != offset) return ResponseRestart{};
        if (total_text != "*" && (!total || *total != size)) return ResponseRestart{};
        return offset;
    }
    if (status == 416) return ResponseRestart{};
    if (status == 410) return ResponseBlocked{};
    return ResponseFailed{status};
}

Result<nlohmann::ordered_json> program_download_run(lib::App& app, const DownloadArgs& a) {
    auto& state = programs_state(app);
    const auto base = state.server_base();
    if (base.empty()) return fail(Error::message("not_ready"));
    const auto key = parse_program_signing_key(program_signing_key_text());
    if (!key) return fail(user("imza anahtarı yok"));
    const auto record = VL_TRY(program_signed_record_check(a.signedRecord, a.signature, *key, a.id, a.version, a.platform));
    const auto digest = package_digest(record);
    if (!state.begin_download(digest)) return fail(user("Bu paket zaten indiriliyor"));
    InFlight in_flight{state, digest};

    const auto programs = app.dirs().data / "programs";
    VL_TRY(programs_ensure_dir(programs));
    const auto dir = programs / digest;
    VL_TRY(programs_ensure_dir(dir));
    const auto final_path = dir / record.fileName;
    const auto partial = dir / (digest + ".vlpart");
    const auto url = base + "/programs/" + percent_encode_segment(a.id) + "/versions/" + percent_encode_segment(a.version) +
                     "/download/" + percent_encode_segment(a.platform);
    auto client = core::net::service_http_client();
    if (!client) return fail(client.error());
    auto& http = **client;

    auto status_failure = [](long status) { return user("indirilemedi (HTTP " + std::to_string(status) + ")"); };
    auto registered = [&]() -> Result<nlohmann::ordered_json> {
        state.add_verified(final_path, record);
        nlohmann::ordered_json out;
        out["path"] = final_path.string();
        out["fileName"] = record.fileName;
        out["size"] = record.size;
        return out;
    };

    // Probe: a local copy is used only while the service still offers the package.
    if (package_plain_file_size(final_path) || package_plain_file_size(partial)) {
        auto probe = package_request(url, state.idle_limit());
        probe.headers.emplace_back("Range", "bytes=0-0");
        const auto probe_file = dir / ".probe";
        probe.response_file = probe_file;
        auto probe_status = std::make_shared<long>(0);
        probe.on_headers = [probe_status](long status, const core::net::Headers&) {
            *probe_status = status;
            return core::net::BodyTarget::Stop;
        };
        auto answer = http.perform(std::move(probe));
        remove_quietly(probe_file);
        long status = answer ? answer->status : *probe_status;
        if (!answer && status == 0) return fail(user("sunucuya sorulamadı: " + answer.error().text()));
        if (status == 410) return fail(user("blocked"));
        if (status != 200 && status != 206 && status != 416) return fail(status_failure(status));
    }

    // A finished copy of the right size that still verifies is not fetched again.
    if (package_plain_file_size(final_path) == record.size) {
        if (package_verify_path(final_path, record)) return registered();
        remove_quietly(final_path);
    }

    bool restarted = false;
    for (;;) {
        std::uint64_t offset = 0;
        for (;;) {
            const auto n = package_plain_file_size(partial);
            if (n && *n == record.size && *n != 0) {
                if (package_verify_path(partial, record)) break;
                remove_quietly(partial);
                continue;
            }
            if (n && *n > 0 && *n < record.size) offset = *n;
            else remove_quietly(partial);
            break;
        }
        const auto have = package_plain_file_size(partial);
        if (!(have && *have == record.size)) {
            auto req = package_request(url, state.idle_limit());
            if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            req.response_file = partial;
            // Never more than the whole package; an answer resumed at `offset` is held to the rest.
            req.max_body_in_file = record.size;
            req.cancel = std::make_shared<std::atomic<bool>>(false);
            struct Seen {
                bool headers = false;
                bool oversize = false;
                std::optional<ResponseCheck> check;
            };
            auto seen = std::make_shared<Seen>();
            req.on_headers = [seen, offset, size = record.size, partial](long status, const core::net::Headers& h) {
                seen->headers = true;
                std::optional<std::string> range;
                if (auto it = h.find("content-range"); it != h.end() && visible_ascii(it->second)) range = it->second;
                const auto check = package_response_check(status, offset, range, size);
                seen->check = check;
                if (const auto* start = std::get_if<std::uint64_t>(&check)) {
                    if (*start == 0) return core::net::BodyTarget::Replace;
                    // Appending needs the partial file to be exactly what was resumed.
                    if (package_plain_file_size(partial) != offset) {
                        seen->check = ResponseRestart{};
                        return core::net::BodyTarget::Stop;
                    }
                    return core::net::BodyTarget::Append;
                }
                return core::net::BodyTarget::Stop;
            };
            ProgressPacer pacer(app.clock().now());
            req.on_progress = [&app, &pacer, seen, cancel = req.cancel, id = a.id, total = record.size](
                                  const core::net::Progress& p) {
                const auto* start = seen->check ? std::get_if<std::uint64_t>(&*seen->check) : nullptr;
                if (!start || p.received == 0) return;
                if (*start + p.received > total) {
                    seen->oversize = true;
                    cancel->store(true);
                    return;
                }
                if (pacer.due(app.clock().now())) emit_program_progress(app, id, *start + p.received, total);
            };
            auto answer = http.perform(std::move(req));
            if (!answer) {
                if (answer.error().code == "too_large" || seen->oversize) {
                    remove_quietly(partial);
                    return fail(user("paket beklenenden büyük"));
                }
                if (answer.error().code != "stopped") {
                    if (!seen->headers) return fail(user("indirilemedi: " + answer.error().text()));
                    return fail(user("indirme kesildi: " + answer.error().text()));
                }
            }
            ResponseCheck check = seen->check ? *seen->check
                                              : package_response_check(answer ? answer->status : 0, offset,
                                                                       answer ? answer->header("content-range")
                                                                              : std::nullopt,
                                                                       record.size);
            if (std::holds_alternative<ResponseBlocked>(check)) return fail(user("blocked"));
            if (const auto* f = std::get_if<ResponseFailed>(&check)) return fail(status_failure(f->status));
            if (std::holds_alternative<ResponseRestart>(check)) {
                remove_quietly(partial);
                if (restarted) return fail(user("indirme sürdürülemedi; yeniden dene"));
                restarted = true;
                continue;
            }
            // Durable before it is checked and moved.
            {
                const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return fail(Error::from_errno(errno));
                core::fs::UniqueFd held(fd);
                if (::fsync(fd) != 0) return fail(Error::from_errno(errno));
            }
            emit_program_progress(app, a.id, package_plain_file_size(partial).value_or(0), record.size);
        }
        if (auto verified = package_verify_path(partial, record); !verified) {
            remove_quietly(partial);
            return fail(verified.error());
        }
        break;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(final_path, ec))) fs::remove_all(final_path, ec);
    if (::rename(partial.c_str(), final_path.c_str()) != 0) return fail(Error::from_errno(errno));
    return registered();
}

}  // namespace velorn::app::programs::installed
