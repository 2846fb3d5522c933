#include "core/src/net/curl_transfer.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/net/body_pipe.hpp"
#include "core/src/net/tls_close_alert.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::net {
namespace {

// What moves when a file is written to (in place, appended, cut short, its times set).
std::array<std::int64_t, 5> file_stamp(const struct stat& st) {
    return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

constexpr int k_max_redirects = 10;
constexpr long k_file_upload_buffer = 512L * 1024;
// A body written to a file has its write-back started every few MiB, so the disk writes while the
// network reads and the flush at the end finds little left to do.
constexpr std::uint64_t k_writeback_step = 8ull * 1024 * 1024;
// A file body's pieces (a TLS record each, 16 KiB) are written in blocks of this size: a write call per
// record cost more than the copy into the block.
constexpr std::size_t k_out_block = 1024 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// No line breaks or other control bytes: a value must not start a second header.
bool is_header_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower_name; });
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error transport_error(CURLcode code, const char* text) {
    std::string detail = text && *text ? text : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error{"net:timeout", std::move(detail), {}, 0};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return Error{"net:connect", std::move(detail), {}, 0};
        case CURLE_ABORTED_BY_CALLBACK:
            return Error{"cancelled", {}, {}, 0};
        default:
            return Error{"net:other", std::move(detail), {}, 0};
    }
}

// The answer's file, made or opened for writing only as a regular file: a pipe in its place would hold
// the transfer, and every other on its loop, until something read it, and a device is never opened.
// -1 with errno set otherwise (EINVAL for something that is not a regular file).
int open_response_file(const std::filesystem::path& path, int mode) {
    auto fd = fs::open_or_create_regular(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | mode, 0666);
    if (fd) return fd->release();
    errno = fd.error().not_regular() ? EINVAL : fd.error().os_errno;
    return -1;
}

// Writes all `len` bytes; false with errno set on a failure.
bool write_all(int fd, const char* data, size_t len) {
    for (size_t written = 0; written < len;) {
        const ssize_t w = ::write(fd, data + written, len - written);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(w);
    }
    return true;
}

// A copy of the caller's open file for the answer, emptied for O_TRUNC, writing at its end either way.
int own_copy(int file, int mode) {
    const int fd = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    if ((mode == O_TRUNC && ::ftruncate(fd, 0) != 0) || ::lseek(fd, 0, SEEK_END) < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

Error idle_error(std::chrono::milliseconds limit) {
    return Error{"net:timeout", fmt::format("nothing taken or received for {} ms", limit.count()), {}, 0};
}

Result<std::unique_ptr<Transfer>> Transfer::create(HttpRequest request, const ClientConfig& config,
                                                   std::shared_ptr<BodyPipe> pipe, bool pipe_body, CURL* idle) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> reused(idle, &curl_easy_cleanup);
    // A request refused here takes its header values (credentials among them) along wiped.
    struct RefusedHeaders {
        HttpRequest& r;
        ~RefusedHeaders() {
            for (auto& [name, value] : r.headers) secret_store::wipe_string(value);
        }
    } refused{request};
    auto origin = parse_url(request.url);
    if (!origin) return fail("invalid_request", "url: " + origin.error().detail);
    if (origin->scheme != "http" && origin->scheme != "https")
        return fail("invalid_request", "scheme " + origin->scheme);
    if (!is_token(request.method)) return fail("invalid_request", "method");
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value))
            return fail("invalid_request", fmt::format("header {}", is_token(name) ? name : "name"));
    }

    std::unique_ptr<Transfer> t(new Transfer());
    t->m_origin = std::move(*origin);
    t->m_url = request.url;
    t->m_request = std::move(request);
    t->m_pipe = std::move(pipe);
    t->m_pipe_body = t->m_pipe && pipe_body;

    if (t->m_request.body_file) {
        // A pipe or device is refused without being opened: its open or reads could hold the transfer.
        auto opened = fs::open_regular(*t->m_request.body_file);
        if (!opened) {
            if (opened.error().not_regular()) return fail("invalid_request", "body file is not a regular file");
            return fail(Error::from_errno(opened.error().os_errno));
        }
        const int fd = opened->release();
        t->m_body_fd = fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
        t->m_body_file_stamp = file_stamp(st);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (t->m_request.body_file_offset > size) return fail("invalid_request", "body range past the file's end");
        const std::uint64_t rest = size - t->m_request.body_file_offset;
        t->m_file_length = t->m_request.body_file_length.value_or(rest);
        if (t->m_file_length > rest) return fail("invalid_request", "body range past the file's end");
        t->m_body_length = t->m_request.body.size() + t->m_file_length + t->m_request.body_suffix.size();
    } else {
        t->m_body_length = t->m_request.body.size();
    }

    t->m_easy = reused ? reused.release() : curl_easy_init();
    if (!t->m_easy) return fail("net:other", "curl_easy_init");
    VL_TRY(t->setup(config));
    return t;
}

Transfer::~Transfer() {
    if (m_pipe) m_pipe->finish(Error{"cancelled", {}, {}, 0});
    if (m_easy) curl_easy_cleanup(m_easy);
    // Header values may hold credentials: no copy outlives the request.
    for (curl_slist* l = m_header_list; l; l = l->next) explicit_bzero(l->data, std::strlen(l->data));
    for (auto& [name, value] : m_request.headers) explicit_bzero(value.data(), value.capacity());
    curl_slist_free_all(m_header_list);
    curl_slist_free_all(m_resolve_list);
    if (m_body_fd >= 0) ::close(m_body_fd);
    if (m_out_fd >= 0) {
        (void)flush_out();
        ::close(m_out_fd);
    }
}

Result<> Transfer::setup(const ClientConfig& config) {
    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_error_text);
    curl_easy_setopt(e, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, same host only
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, config.verify_tls ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, config.verify_tls ? 2L : 0L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    m_extra_ca = config.extra_ca;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    for (const std::string& entry : config.resolve) m_resolve_list = curl_slist_append(m_resolve_list, entry.c_str());
    if (m_resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, m_resolve_list);

    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(m_request.timeout));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(m_request.connect_timeout));
    // A pooled connection idle for 90 s is not reused; small writes are not held back.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    if (m_request.low_speed_bytes > 0 && m_request.low_speed_window.count() > 0) {
        const auto secs = static_cast<std::uint64_t>(m_request.low_speed_window.count());
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint64_t>(1, m_request.low_speed_bytes / secs)));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs));
    }

    for (const auto& [name, value] : m_request.headers) {
        // "Name;" sends a header with an empty value; "Name:" would remove it. The line is made in one
        // allocation and wiped after curl copied it: a header value may be a credential.
        std::string line;
        line.reserve(name.size() + 2 + value.size());
        line.append(name).append(value.empty() ? ";" : ": ").append(value);
        m_header_list = curl_slist_append(m_header_list, line.c_str());
        secret_store::wipe_string(line);
    }
    // Keep libcurl from adding a form content type or waiting on "100 Continue".
    if (!has_header(m_request.headers, "content-type")) m_header_list = curl_slist_append(m_header_list, "Content-Type:");
    if (!has_header(m_request.headers, "expect")) m_header_list = curl_slist_append(m_header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_header_list);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    set_method(m_request.method);
    return {};
}

void Transfer::set_method(const std::string& method) {
    CURL* e = m_easy;
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        return;
    }
    if (m_pipe && m_pipe_body) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_pipe_read);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        return;
    }
    if (method == "GET" && m_body_length == 0) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        return;
    }
    // Every other method sends its body (possibly empty) with a Content-Length.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body_length));
    if (m_body_fd >= 0) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        // A file body goes out in large reads: fewer read calls and TLS records than the 64 KiB default.
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, k_file_upload_buffer);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_request.body.data());
        // A large body in memory goes out in large sends too.
        if (m_body_length > static_cast<std::uint64_t>(k_file_upload_buffer)) {
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, k_file_upload_buffer);
        }
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void Transfer::rewind_body() { m_body_pos = 0; }

bool Transfer::prepare_redirect(CURLcode code) {
    if (code != CURLE_OK || !m_request.follow_same_host_redirects || m_local_error) return false;
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (!is_redirect(status) || m_redirects >= k_max_redirects) return false;
    char* target = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return false;
    auto parts = parse_url(target);
    if (!parts || parts->origin() != m_origin.origin()) return false;

    ++m_redirects;
    m_url = target;
    curl_easy_setopt(m_easy, CURLOPT_URL, m_url.c_str());
    // 303, and 301/302 after a POST, continue as GET without the body (as browsers do).
    const bool to_get = m_request.method != "HEAD" &&
                        (status == 303 || ((status == 301 || status == 302) && m_request.method == "POST"));
    if (to_get) {
        m_request.method = "GET";
        m_body_length = 0;
        if (m_body_fd >= 0) {
            ::close(m_body_fd);
            m_body_fd = -1;
        }
        m_request.body.clear();
        m_request.body_suffix.clear();
        m_file_length = 0;
    }
    set_method(m_request.method);
    rewind_body();
    m_response = HttpResponse{};
    m_sink = Sink::Undecided;
    return true;
}

namespace {
std::mutex g_sync_hook_mutex;
std::function<void()> g_sync_hook;
}  // namespace

int sync_answer_file(int fd) {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_sync_hook_mutex);
        hook = g_sync_hook;
    }
    if (hook) hook();
    return ::fsync(fd) == 0 ? 0 : errno;
}

void set_answer_sync_test_hook(std::function<void()> hook) {
    std::lock_guard lock(g_sync_hook_mutex);
    g_sync_hook = std::move(hook);
}

Result<HttpResponse> Transfer::outcome(CURLcode code, bool sync_file) {
    // What was received reaches the file also when the transfer broke off: the next attempt resumes there.
    if (!flush_out() && !m_local_error) m_local_error = Error::from_errno(errno);
    if (m_local_error) {
        if (m_pipe) m_pipe->finish(*m_local_error);
        return fail(*m_local_error);
    }
    if (code != CURLE_OK) {
        Error e = transport_error(code, m_error_text);
        if (m_pipe) m_pipe->finish(e);
        return fail(std::move(e));
    }
    if (auto cut = cut_at_close()) {
        if (m_pipe) m_pipe->finish(*cut);
        return fail(std::move(*cut));
    }
    if (m_pipe) m_pipe->finish(std::nullopt);
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &m_response.status);
    char* url = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) m_response.effective_url = url;
    // A successful empty answer still creates the target file.
    if (m_request.response_file && m_sink == Sink::Undecided && m_response.status >= 200 && m_response.status < 300 &&
        m_request.method != "HEAD") {
        m_out_fd = open_response_file(*m_request.response_file, O_APPEND);
        if (m_out_fd < 0) return fail(Error::from_errno(errno));
    }
    if (sync_file && m_out_fd >= 0) {
        if (const int err = sync_answer_file(m_out_fd); err != 0) return fail(Error::from_errno(err));
    }
    return std::move(m_response);
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    t->m_header_bytes += line.size();
    if (line.starts_with("HTTP/")) {
        t->m_response.headers.clear();  // a new answer (after "100 Continue")
        t->m_head_done = false;
        return size * n;
    }
    if (line == "\r\n" || line == "\n") {
        if (!t->m_head_done && !t->head_complete()) return 0;
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        t->m_response.headers.emplace(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return size * n;
}

std::optional<Error> Transfer::cut_at_close() const {
    // Only over TLS does a connection's end say more than that it ended.
    if (!m_close_alert || m_close_alert->load() || m_request.method == "HEAD") return std::nullopt;
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status == 204 || status == 304) return std::nullopt;  // no body at all
    long version = 0;
    curl_easy_getinfo(m_easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return std::nullopt;  // framed
    if (m_response.headers.count("content-length")) return std::nullopt;
    for (auto [it, end] = m_response.headers.equal_range("transfer-encoding"); it != end; ++it)
        if (lower(it->second).find("chunked") != std::string::npos) return std::nullopt;
    return Error{"net:other", "the connection ended without TLS's closing alert before the answer's end", {}, 0};
}

bool Transfer::head_complete() {
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;  // an interim answer: the real one follows
    m_head_done = true;
    // The connection is alive while its headers are read: what it notes of its end is taken now.
    m_close_alert = nullptr;
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(m_easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals)
        m_close_alert = close_alert_seen(static_cast<SSL*>(tls->internals));
    if (m_pipe) {
        m_pipe->set_head(status, m_response.headers);
        return true;
    }
    if (!m_request.response_file || status > 299 || m_request.method == "HEAD") return true;
    const BodyPlan plan =
        m_request.on_headers ? m_request.on_headers(status, m_response.headers) : BodyPlan(BodyTarget::Append);
    const BodyTarget target = plan.target;
    if (plan.max_bytes) {
        m_request.max_body_in_file = std::min(m_request.max_body_in_file.value_or(*plan.max_bytes), *plan.max_bytes);
    }
    if (target == BodyTarget::Stop) {
        m_local_error = Error{"stopped", fmt::format("answer {} not taken", status), {}, 0};
        return false;
    }
    // Opened now, so a replaced file is emptied even when no body byte arrives.
    const int mode = target == BodyTarget::Replace ? O_TRUNC : O_APPEND;
    m_out_fd = plan.file >= 0 ? own_copy(plan.file, mode) : open_response_file(*m_request.response_file, mode);
    if (m_out_fd < 0) {
        m_local_error = Error::from_errno(errno);
        return false;
    }
    m_sink = Sink::File;
    return true;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->write_body(data, size * n);
}

size_t Transfer::write_body(const char* data, size_t len) {
    if (m_pipe) {
        if (!m_pipe->push_answer(std::string_view(data, len))) return CURL_WRITEFUNC_PAUSE;
        m_response.body_bytes += len;
        return len;
    }
    if (m_sink == Sink::Undecided) {
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        // Only a successful answer goes to the file: an error page must not land in a download.
        if (m_request.response_file && status >= 200 && status < 300) {
            m_out_fd = open_response_file(*m_request.response_file, O_APPEND);
            if (m_out_fd < 0) {
                m_local_error = Error::from_errno(errno);
                return 0;
            }
            m_sink = Sink::File;
        } else {
            m_sink = Sink::Memory;
        }
    }
    if (m_sink == Sink::File) {
        if (m_request.max_body_in_file && len > *m_request.max_body_in_file - std::min<std::uint64_t>(
                                                    m_response.body_bytes, *m_request.max_body_in_file)) {
            m_local_error = Error{"too_large", fmt::format("answer over {} bytes", *m_request.max_body_in_file), {}, 0};
            return 0;
        }
        if (m_out_held == 0 && len >= k_out_block) {
            if (!write_all(m_out_fd, data, len)) {
                m_local_error = Error::from_errno(errno);
                return 0;
            }
            note_written(len);
        } else {
            if (!m_out_block) m_out_block = std::make_unique_for_overwrite<char[]>(k_out_block);
            for (size_t taken = 0; taken < len;) {
                const size_t n = std::min(len - taken, k_out_block - m_out_held);
                std::memcpy(m_out_block.get() + m_out_held, data + taken, n);
                m_out_held += n;
                taken += n;
                if (m_out_held == k_out_block && !flush_out()) {
                    m_local_error = Error::from_errno(errno);
                    return 0;
                }
            }
        }
    } else {
        if (m_response.body.size() + len > m_request.max_body_in_memory) {
            // With an answer file, only a refusal's body is held here: its size says nothing of the file's.
            const char* code = m_request.response_file ? "refusal_too_large" : "too_large";
            m_local_error = Error{code, fmt::format("answer over {} bytes", m_request.max_body_in_memory), {}, 0};
            return 0;
        }
        m_response.body.append(data, len);
    }
    m_response.body_bytes += len;
    return len;
}

bool Transfer::flush_out() {
    if (m_out_held == 0 || m_out_fd < 0) return true;
    const std::size_t n = std::exchange(m_out_held, 0);
    if (!write_all(m_out_fd, m_out_block.get(), n)) return false;
    note_written(n);
    return true;
}

void Transfer::note_written(std::size_t n) {
    m_out_unsynced += n;
    if (m_out_unsynced >= k_writeback_step) {
        m_out_unsynced = 0;
        start_writeback();
    }
}

void Transfer::start_writeback() {
    // Only a hint: the flush at the end still reports a failing disk.
    const ctx::RuntimeHandle rt = ctx::RuntimeHandle::current();
    if (!rt.valid()) {
        (void)::sync_file_range(m_out_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return;
    }
    if (!m_writeback || m_writeback->source != m_out_fd) {
        auto made = std::make_shared<Writeback>();
        made->source = m_out_fd;
        made->fd = fs::UniqueFd(::fcntl(m_out_fd, F_DUPFD_CLOEXEC, 0));
        if (!made->fd.valid()) return;
        m_writeback = std::move(made);
    }
    // The one under way, or the next, also takes the pages written since it started.
    if (m_writeback->running.exchange(true)) return;
    const bool posted = rt.blocking().post([wb = m_writeback] {
        (void)::sync_file_range(wb->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        wb->running.store(false);
    });
    if (!posted) m_writeback->running.store(false);
}

size_t Transfer::on_read(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::uint64_t left = t->m_body_length - t->m_body_pos;
    if (left == 0) return 0;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * n));
    // The body is the prefix, the file's range, then the suffix.
    const std::uint64_t prefix = t->m_request.body.size();
    const std::uint64_t file_end = prefix + t->m_file_length;
    if (t->m_body_pos < prefix || t->m_body_pos >= file_end) {
        const bool in_prefix = t->m_body_pos < prefix;
        const std::string& part = in_prefix ? t->m_request.body : t->m_request.body_suffix;
        const std::uint64_t at = in_prefix ? t->m_body_pos : t->m_body_pos - file_end;
        want = static_cast<size_t>(std::min<std::uint64_t>(want, part.size() - at));
        std::memcpy(data, part.data() + at, want);
        t->m_body_pos += want;
        return want;
    }
    want = static_cast<size_t>(std::min<std::uint64_t>(want, file_end - t->m_body_pos));
    for (;;) {
        const std::uint64_t in_file = t->m_body_pos - prefix;
        const ssize_t r = ::pread(t->m_body_fd, data, want, static_cast<off_t>(t->m_request.body_file_offset + in_file));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            t->m_local_error = Error::from_errno(errno);
            return CURL_READFUNC_ABORT;
        }
        if (r == 0) {
            t->m_local_error = Error{"io", "body file shrank while it was sent", {}, 0};
            return CURL_READFUNC_ABORT;
        }
        // Bytes read after a write to the file would go out behind bytes read before it: the other end
        // would take the two contents as one. The piece is held back and the request ends.
        struct stat now {};
        if (::fstat(t->m_body_fd, &now) != 0 || file_stamp(now) != t->m_body_file_stamp) {
            t->m_local_error = Error{std::string(k_body_changed_code), "the body file was written to while it was sent", {}, 0};
            return CURL_READFUNC_ABORT;
        }
        t->m_body_pos += static_cast<std::uint64_t>(r);
        if (t->m_request.on_body_file_read) t->m_request.on_body_file_read(in_file + static_cast<std::uint64_t>(r));
        return static_cast<size_t>(r);
    }
}

size_t Transfer::on_pipe_read(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    bool pause = false;
    const size_t got = t->m_pipe->pull_body(data, size * n, pause);
    return pause ? CURL_READFUNC_PAUSE : got;
}

int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->m_body_length)
        return CURL_SEEKFUNC_CANTSEEK;
    t->m_body_pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int Transfer::on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancel_requested()) {
        t->m_local_error = Error{"cancelled", {}, {}, 0};
        return 1;
    }
    if (t->idle_expired()) {
        t->m_local_error = idle_error(t->m_request.idle_timeout);
        return 1;
    }
    if (t->m_request.on_progress) {
        const auto u = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; };
        t->m_request.on_progress(Progress{u(ulnow), u(ultotal), u(dlnow), u(dltotal)});
    }
    return 0;
}

Transfer::Traffic Transfer::traffic() const {
    Traffic now;
    curl_off_t sent = 0, received = 0;
    if (curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
        now.sent = static_cast<std::uint64_t>(sent);
    if (curl_easy_getinfo(m_easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0)
        now.received = static_cast<std::uint64_t>(received);
    now.headers = m_header_bytes;
    // What the connection still holds unacknowledged: it shrinks as the server reads, also after every
    // byte of the body was handed to our socket.
    int queued = 0;
    if (m_socket != CURL_SOCKET_BAD && ::ioctl(m_socket, TIOCOUTQ, &queued) == 0 && queued > 0)
        now.queued = static_cast<std::uint64_t>(queued);
    // What came in and was not read yet: the server answered, and the exchange waits on our side.
    int unread = 0;
    if (m_socket != CURL_SOCKET_BAD && ::ioctl(m_socket, FIONREAD, &unread) == 0 && unread > 0)
        now.unread = static_cast<std::uint64_t>(unread);
    return now;
}

bool Transfer::idle_expired() {
    if (m_request.idle_timeout.count() <= 0) return false;
    const auto now = std::chrono::steady_clock::now();
    const Traffic seen = traffic();
    // A paused exchange waits on our side (the body's next piece, room for the answer), not the server;
    // so does one whose answer is in our socket, not yet read.
    if (!m_last_traffic || *m_last_traffic != seen || seen.unread > 0 || (m_pipe && m_pipe->paused())) {
        m_last_traffic = seen;
        m_traffic_since = now;
        return false;
    }
    return now - m_traffic_since >= m_request.idle_timeout;
}

CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    watch_close_alert(ctx);
    if (const auto& extra = static_cast<Transfer*>(self)->m_extra_ca) extra->add_to(ctx);
    return CURLE_OK;
}

}  // namespace velorn::core::net
