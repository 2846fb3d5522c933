#include "app/src/transfer/upload/multipart_send.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/transfer/answers.hpp"

namespace velorn::app::transfer::upload {

namespace {

bool tchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }

// A name in a Content-Disposition line: quotes, backslashes and line breaks percent-encoded.
std::string disposition_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '\r' || c == '\n') {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string multipart_method(std::string_view method) {
    std::string upper(method);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return upper == "PUT" ? "PUT" : "POST";
}

bool usable_idempotency_key(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '_';
    });
}

bool valid_mime_type(std::string_view mime) {
    const auto semi = mime.find(';');
    std::string_view essence = mime.substr(0, semi);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos || !token(essence.substr(0, slash)) || !token(essence.substr(slash + 1)))
        return false;
    if (semi == std::string_view::npos) return true;
    // Parameters must stay on the part's header line.
    const std::string_view rest = mime.substr(semi);
    return std::none_of(rest.begin(), rest.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

MultipartFrame multipart_frame(const SendJob& job, std::string_view boundary) {
    MultipartFrame f;
    f.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
    for (const auto& [name, value] : job.fields) {
        f.prefix += fmt::format("--{}\r\nContent-Disposition: form-data; name={}\r\n\r\n{}\r\n", boundary,
                                disposition_text(name), value);
    }
    f.prefix += fmt::format("--{}\r\nContent-Disposition: form-data; name={}; filename={}\r\n", boundary,
                            disposition_text(job.field), disposition_text(job.file_name));
    if (job.mime && !job.mime->empty()) f.prefix += fmt::format("Content-Type: {}\r\n", *job.mime);
    f.prefix += "\r\n";
    f.suffix = fmt::format("\r\n--{}--\r\n", boundary);
    return f;
}

boost::asio::awaitable<Result<UploadResult>> upload_request_send(const UploadDeps& deps, SendJob job,
                                                                 core::net::CancelToken abort) {
    // The file must open now; the client reads it piece by piece as it sends, through the one opened
    // here (by its /proc name), so a file put under the path meanwhile is never what goes.
    core::fs::UniqueFd reading;
    if (job.fd >= 0) {
        struct stat held {};
        struct stat named {};
        if (::fstat(job.fd, &held) != 0) co_return fail(Error::message(Error::from_errno(errno).text()));
        if (::stat(job.path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            co_return fail(Error::message("io: dosya gönderilirken değişti"));
        }
        auto opened = core::fs::reopen_regular(job.fd, O_RDONLY);
        if (!opened && opened.error().not_regular()) co_return fail(Error::message("not a regular file"));
        if (!opened) co_return fail(Error::message(Error::from_errno(opened.error().os_errno).text()));
        reading = std::move(*opened);
    } else {
        auto opened = core::fs::open_regular(job.path);
        if (!opened && opened.error().not_regular()) co_return fail(Error::message("not a regular file"));
        if (!opened) co_return fail(Error::message(Error::from_errno(opened.error().os_errno).text()));
        reading = std::move(*opened);
    }
    if (job.mime && !job.mime->empty() && !valid_mime_type(*job.mime)) {
        co_return fail(Error::message("geçersiz MIME türü: " + *job.mime));
    }

    const MultipartFrame frame = multipart_frame(job, "velorn-" + random_hex_id());
    core::net::HttpRequest req;
    req.method = multipart_method(job.method);
    req.url = job.url;
    req.headers = job.headers;
    if (job.idempotency_key && usable_idempotency_key(*job.idempotency_key)) {
        req.headers.emplace_back("X-Idempotency-Key", *job.idempotency_key);
    }
    req.headers.emplace_back("Content-Type", frame.content_type);
    req.body = frame.prefix;
    req.body_file = core::fs::held_name(reading.get());
    req.body_file_length = job.size;
    req.body_suffix = frame.suffix;
    // No limit on the exchange: a large file takes as long as it takes, while the service takes its
    // bytes or answers. One that has done neither for the idle limit is not coming back.
    req.timeout = std::chrono::milliseconds(0);
    req.connect_timeout = std::chrono::seconds(20);
    req.low_speed_bytes = 0;
    req.idle_timeout = deps.multipart_idle;
    req.cancel = abort;
    struct Progress {
        Progress(std::string id, std::uint64_t total) : rule(std::move(id), total) {}
        std::mutex mutex;
        MultipartProgress rule;
    };
    auto progress = std::make_shared<Progress>(job.id, job.size);
    req.on_body_file_read = [progress, emit = deps.emit](std::uint64_t read) {
        std::optional<nlohmann::ordered_json> event;
        {
            std::lock_guard lock(progress->mutex);
            event = progress->rule.on_read(read);
        }
        if (event && emit) emit("upload://progress", *event);
    };

    auto sending = core::transfer::send_following(*deps.client, std::move(req), deps.service_domain);
    auto answer = co_await std::move(sending);
    if (core::transfer::aborted(abort)) co_return fail(std::string(k_aborted));
    // Written to while it was read: what went out would be part of each content, so it never ends.
    if (!answer && answer.error().code == core::net::k_body_changed_code) {
        co_return fail(Error::message("io: dosya gönderilirken değişti"));
    }
    if (!answer) co_return fail(Error::message(core::transfer::classify_net_error(answer.error())));
    UploadResult r;
    r.status = static_cast<std::uint16_t>(answer->status);
    r.body = std::move(answer->body);
    r.retry_after = core::transfer::parse_retry_after(answer->headers);
    co_return r;
}

}  // namespace velorn::app::transfer::upload
