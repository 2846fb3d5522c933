#include "app/src/git/transport.hpp"

#include <git2.h>
#include <git2/sys/transport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "app/src/git/op_context.hpp"
#include "app/src/git/remote_url.hpp"
#include "app/src/git/repo_open.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/net/body_pipe.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::git {
namespace {

inline constexpr log::Target k_transport_log{"app_lib::git::transport"};

std::atomic<std::int64_t> g_idle_ms{150'000};
std::atomic<std::int64_t> g_max_pack_wait_ms{1'800'000};
std::atomic<std::uint64_t> g_low_speed_bytes{150};
std::atomic<std::int64_t> g_low_speed_window_ms{150'000};
std::atomic<std::size_t> g_max_advertisement{k_max_advertisement};
std::atomic<std::size_t> g_max_pack_answer{k_max_pack_answer};
std::atomic<std::uint32_t> g_max_pack_objects{k_max_pack_objects};

struct Subtransport {
    git_smart_subtransport base{};
    git_transport* owner = nullptr;
    std::shared_ptr<core::net::HttpClient> client;
    std::optional<std::string> token;
    std::string domain;
    core::net::CancelToken op_cancel;  // the operation's: set, it ends every request of the transport
    std::chrono::milliseconds idle{150'000};
    std::chrono::milliseconds max_pack_wait{1'800'000};
    std::uint64_t low_speed_bytes = 150;
    std::chrono::milliseconds low_speed_window{150'000};
    std::size_t max_advertisement = k_max_advertisement;
    std::size_t max_pack_answer = k_max_pack_answer;
    std::uint32_t max_pack_objects = k_max_pack_objects;
};

struct Stream {
    git_smart_subtransport_stream base{};
    Subtransport* sub = nullptr;
    std::string url;
    std::string service;
    bool post = false;
    std::optional<std::string> token;
    std::string buffer;
    std::shared_ptr<core::net::BodyPipe> pipe;
    core::net::CancelToken cancel = std::make_shared<std::atomic<bool>>(false);
    bool streaming = false;
    bool responded = false;
    std::optional<std::string> failure_text;  // a failed response check, returned again on later calls
    std::string chunk;
    std::size_t chunk_at = 0;
    std::size_t answer_bytes = 0;  // of the answer's body handed to libgit2
    bool finished = false;
    // A fetch's answer: its bytes so far, when pack data last came, and when pack data or a progress
    // message unlike the one before did.
    std::size_t pack_answer_bytes = 0;
    PackAnswerScan pack_scan;
    std::chrono::steady_clock::time_point last_pack_data{};
    std::chrono::steady_clock::time_point last_progress{};
    // Once pack data came: where the current speed window began, and the answer's bytes then.
    std::optional<std::chrono::steady_clock::time_point> speed_since;
    std::size_t speed_bytes_at = 0;
};

int fail_with(const std::string& text, int klass = GIT_ERROR_NET) {
    git_error_set_str(klass, text.c_str());
    return -1;
}

std::string header_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool operation_cancelled(const Stream& s) { return s.sub->op_cancel && s.sub->op_cancel->load(); }

// A client failure: recorded as "timeout", "connect" or "network"; the text libgit2 reports. A request
// ended by the operation's cancel records nothing: the operation reports its cancel.
std::string client_error_failure(const Stream& s, const Error& e) {
    if (e.code == "cancelled" && operation_cancelled(s)) return std::string(k_msg_canceled);
    std::string word = "network", text = "ağ hatası";
    if (e.code == "net:timeout") {
        word = "timeout";
        text = "zaman aşımı";
    } else if (e.code == "net:connect") {
        word = "connect";
        text = "sunucuya bağlanılamadı";
    }
    record_http_failure(HttpFailure{std::nullopt, word, std::nullopt, 0});
    return text;
}

core::net::HttpRequest build_git_request(const Stream& s) {
    core::net::HttpRequest r;
    r.method = s.post ? "POST" : "GET";
    r.url = s.url;
    if (s.post) {
        r.headers.emplace_back("Content-Type", "application/x-" + s.service + "-request");
        r.headers.emplace_back("Accept", "application/x-" + s.service + "-result");
    } else {
        r.headers.emplace_back("Accept", "*/*");
    }
    if (s.token) r.headers.emplace_back("Authorization", "Bearer " + *s.token);
    r.timeout = std::chrono::milliseconds(0);
    r.connect_timeout = std::chrono::seconds(20);
    // Idle is judged by what the server takes and sends, not by what reaches our own socket.
    r.low_speed_bytes = 0;
    r.idle_timeout = s.sub->idle;
    r.follow_same_host_redirects = false;  // a redirect is an answer like any other
    r.cancel = s.cancel;
    r.operation_cancel = s.sub->op_cancel;
    return r;
}

void wipe_request(core::net::HttpRequest& r) {
    for (auto& [name, value] : r.headers) wipe(value);
}

// Sends the request now (whole body) or ends the streamed body, then checks the answer.
std::optional<std::string> ensure_response(Stream& s) {
    if (s.responded || s.finished) return std::nullopt;
    if (s.failure_text) return s.failure_text;
    if (operation_cancelled(s)) return s.failure_text = std::string(k_msg_canceled);
    if (s.streaming) {
        s.pipe->close_body();
    } else {
        s.pipe = std::make_shared<core::net::BodyPipe>();
        auto request = build_git_request(s);
        request.body = std::move(s.buffer);
        s.buffer.clear();
        (void)core::net::send_piped(*s.sub->client, request, s.pipe, false);
        wipe_request(request);
    }
    auto head = s.pipe->wait_head();
    if (!head) return s.failure_text = client_error_failure(s, head.error());
    const long status = head->status;
    if (status >= 200 && status <= 299) {
        if (!s.post) {
            const std::string type = header_lower(head->header("content-type").value_or(""));
            if (!type.starts_with("application/x-" + s.service + "-advertisement")) {
                record_http_failure(HttpFailure{std::nullopt, "not_smart_http", std::nullopt, 0});
                return s.failure_text = "sunucu git akıllı HTTP yanıtı vermedi";
            }
        }
        s.responded = true;
        s.last_pack_data = s.last_progress = std::chrono::steady_clock::now();
        return std::nullopt;
    }
    HttpFailure f;
    f.status = static_cast<std::uint16_t>(status > 0 && status < 65536 ? status : 0);
    if (auto ra = head->header("retry-after")) f.retry_after = parse_retry_after(*ra);
    if (auto st = head->header("x-git-state")) f.code = parse_git_state(*st);
    std::string body;
    while (body.size() < 2048) {
        auto piece = s.pipe->next_chunk();
        if (!piece || !*piece) break;
        body.append((*piece)->substr(0, 2048 - body.size()));
    }
    s.cancel->store(true);  // the rest of the error page is not wanted
    f.message = clean_error_body(body);
    std::string text = "HTTP " + std::to_string(status);
    if (!f.message.empty()) text += ": " + f.message;
    record_http_failure(std::move(f));
    return s.failure_text = text;
}

// Ends the exchange with a failure recorded as `word`, libgit2 told `text`.
int give_up(Stream& s, const char* word, const std::string& text) {
    s.cancel->store(true);
    s.finished = true;
    record_http_failure(HttpFailure{std::nullopt, word, std::nullopt, 0});
    return fail_with(text);
}

bool is_pack_answer(const Stream& s) { return s.post && s.service == "git-upload-pack"; }

// A fetch's answer must end within its bound and keep showing progress: pack data, or progress
// messages whose counters move (a server may count and compress objects for minutes before the
// pack), and these for a bounded time only. A server sending progress messages, or a pack, without
// end would otherwise hold the fetch for ever.
int check_pack_answer(Stream& s, std::string_view piece) {
    s.pack_answer_bytes += piece.size();
    if (s.pack_answer_bytes > s.sub->max_pack_answer) return give_up(s, "too_large", "sunucunun paket yanıtı çok büyük");
    const auto now = std::chrono::steady_clock::now();
    const auto seen = s.pack_scan.feed(piece);
    if (const auto objects = s.pack_scan.pack_objects(); objects && *objects > s.sub->max_pack_objects)
        return give_up(s, "too_large", "sunucunun paketi çok fazla nesne içeriyor");
    if (seen.pack) s.last_pack_data = now;
    if (seen.pack || seen.moved) s.last_progress = now;
    if (now - s.last_progress >= s.sub->idle || now - s.last_pack_data >= s.sub->max_pack_wait)
        return give_up(s, "timeout", "zaman aşımı");
    // Once the pack flows, a trickle (each byte soon enough to keep the answer alive) is no transfer
    // either: each window must bring its share of bytes.
    if (!s.speed_since) {
        if (seen.pack) {
            s.speed_since = now;
            s.speed_bytes_at = s.pack_answer_bytes;
        }
    } else if (now - *s.speed_since >= s.sub->low_speed_window) {
        if (s.pack_answer_bytes - s.speed_bytes_at < s.sub->low_speed_bytes) return give_up(s, "timeout", "zaman aşımı");
        s.speed_since = now;
        s.speed_bytes_at = s.pack_answer_bytes;
    }
    return 0;
}

int stream_read(git_smart_subtransport_stream* base, char* buffer, size_t size, size_t* bytes_read) {
    auto& s = *reinterpret_cast<Stream*>(base);
    *bytes_read = 0;
    if (s.finished) return 0;
    if (auto err = ensure_response(s)) return fail_with(*err);
    while (s.chunk_at >= s.chunk.size()) {
        auto piece = s.pipe->next_chunk();
        if (!piece) return fail_with(client_error_failure(s, piece.error()));
        if (!*piece) {
            s.finished = true;
            return 0;
        }
        s.chunk = std::move(**piece);
        s.chunk_at = 0;
        if (is_pack_answer(s))
            if (const int rc = check_pack_answer(s, s.chunk); rc < 0) return rc;
    }
    const std::size_t n = std::min(size, s.chunk.size() - s.chunk_at);
    // libgit2 keeps every advertised reference, and every line of a push's report, in memory: an answer
    // without end must not take it all. A fetch's answer is the pack, written to disk as it comes.
    const bool held = !s.post || s.service == "git-receive-pack";
    if (held && s.answer_bytes + n > s.sub->max_advertisement)
        return give_up(s, "too_large", s.post ? "sunucunun push yanıtı çok büyük" : "sunucunun referans listesi çok büyük");
    s.answer_bytes += n;
    std::memcpy(buffer, s.chunk.data() + s.chunk_at, n);
    s.chunk_at += n;
    *bytes_read = n;
    return 0;
}

int stream_write(git_smart_subtransport_stream* base, const char* data, size_t len) {
    auto& s = *reinterpret_cast<Stream*>(base);
    if (!s.post) return fail_with("GET isteğine gövde yazılamaz");
    if (operation_cancelled(s)) return fail_with(std::string(k_msg_canceled));
    if (s.streaming) {
        if (s.pipe->write(std::string(data, len))) return 0;
        if (auto err = ensure_response(s)) return fail_with(*err);
        return fail_with("istek kapandı");
    }
    s.buffer.append(data, len);
    if (s.buffer.size() <= k_body_memory_limit) return 0;
    // Past the in-memory limit the body goes out as it is written.
    s.streaming = true;
    s.pipe = std::make_shared<core::net::BodyPipe>();
    auto request = build_git_request(s);
    (void)core::net::send_piped(*s.sub->client, request, s.pipe, true);
    wipe_request(request);
    (void)s.pipe->write(std::move(s.buffer));
    s.buffer = std::string();
    return 0;
}

void stream_free(git_smart_subtransport_stream* base) {
    auto* s = reinterpret_cast<Stream*>(base);
    // A request still running is abandoned: its body must not end as if it were complete.
    if (!s->finished) s->cancel->store(true);
    if (s->token) wipe(*s->token);
    delete s;
}

int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
                        git_smart_service_t action) {
    auto* sub = reinterpret_cast<Subtransport*>(base);
    std::string_view remote(url);
    while (remote.ends_with('/')) remote.remove_suffix(1);
    auto s = std::make_unique<Stream>();
    s->base.subtransport = base;
    s->base.read = stream_read;
    s->base.write = stream_write;
    s->base.free = stream_free;
    s->sub = sub;
    switch (action) {
        case GIT_SERVICE_UPLOADPACK_LS:
            s->url = std::string(remote) + "/info/refs?service=git-upload-pack";
            s->service = "git-upload-pack";
            break;
        case GIT_SERVICE_UPLOADPACK:
            s->url = std::string(remote) + "/git-upload-pack";
            s->service = "git-upload-pack";
            s->post = true;
            break;
        case GIT_SERVICE_RECEIVEPACK_LS:
            s->url = std::string(remote) + "/info/refs?service=git-receive-pack";
            s->service = "git-receive-pack";
            break;
        case GIT_SERVICE_RECEIVEPACK:
            s->url = std::string(remote) + "/git-receive-pack";
            s->service = "git-receive-pack";
            s->post = true;
            break;
        default: return fail_with("bilinmeyen git işlemi");
    }
    if (sub->token && git_is_server_url(s->url, sub->domain)) s->token = sub->token;
    *out = &s.release()->base;
    return 0;
}

int subtransport_close(git_smart_subtransport*) { return 0; }

void subtransport_free(git_smart_subtransport* base) {
    auto* sub = reinterpret_cast<Subtransport*>(base);
    if (sub->token) wipe(*sub->token);
    delete sub;
}

int wrap_subtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
    auto* sub = static_cast<Subtransport*>(param);
    sub->owner = owner;
    *out = &sub->base;
    return 0;
}

int git_transport_factory(git_transport** out, git_remote* owner, void*) {
    const GitOpContext* ctx = current_op_context();
    // Not a network failure: no connection was tried.
    if (!ctx) return fail_with("git işlemi bağlamı yok", GIT_ERROR_INVALID);
    core::net::HttpClientOptions options = ctx->client;
    options.user_agent = std::string(k_git_user_agent);
    auto client = core::net::make_http_client(std::move(options));
    if (!client) return fail_with(client.error().text(), GIT_ERROR_INVALID);
    auto sub = std::make_unique<Subtransport>();
    sub->base.action = subtransport_action;
    sub->base.close = subtransport_close;
    sub->base.free = subtransport_free;
    sub->client = std::shared_ptr<core::net::HttpClient>(std::move(*client));
    sub->token = ctx->token;
    sub->domain = ctx->domain;
    sub->op_cancel = ctx->cancel;
    sub->idle = std::chrono::milliseconds(g_idle_ms.load());
    sub->max_pack_wait = std::chrono::milliseconds(g_max_pack_wait_ms.load());
    sub->low_speed_bytes = g_low_speed_bytes.load();
    sub->low_speed_window = std::chrono::milliseconds(g_low_speed_window_ms.load());
    sub->max_advertisement = g_max_advertisement.load();
    sub->max_pack_answer = g_max_pack_answer.load();
    sub->max_pack_objects = g_max_pack_objects.load();
    git_smart_subtransport_definition def{wrap_subtransport, 1, sub.get()};
    const int rc = git_transport_smart(out, owner, &def);
    if (rc < 0) {
        // The smart transport owns the subtransport only once it has wrapped it.
        if (sub->owner == nullptr && sub->token) wipe(*sub->token);
        if (sub->owner == nullptr) return rc;
    }
    (void)sub.release();
    return rc;
}

// Decodes UTF-8, replacing each bad sequence by U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int need = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
        }
        if (ok && ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            i = j > i + 1 ? j : i + 1;
            if (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) i = j;
            continue;
        }
        out.push_back(cp);
        i = j;
    }
    return out;
}

bool is_space32(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

PackAnswerScan::Seen PackAnswerScan::feed(std::string_view bytes) {
    constexpr std::uint64_t k_fnv_basis = 14695981039346656037ULL, k_fnv_prime = 1099511628211ULL;
    Seen seen;
    // A progress line is judged once whole: empty ones are keep-alives, repeats show nothing new.
    const auto line_done = [&] {
        if (m_band != '\x02' || m_line_len == 0) return;
        if (m_last_progress != m_line_hash) seen.moved = true;
        m_last_progress = m_line_hash;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (m_bare) {
            take_pack(bytes.substr(i));
            seen.pack = true;
            return seen;
        }
        if (m_left == 0) {
            m_head[m_head_len++] = bytes[i++];
            if (m_head_len < 4) continue;
            m_head_len = 0;
            std::size_t len = 0;
            for (char c : m_head) {
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) {
                    // This "line head" is the pack's first bytes.
                    m_bare = true;
                    take_pack(std::string_view(m_head, sizeof m_head));
                    take_pack(bytes.substr(i));
                    seen.pack = true;
                    return seen;
                }
                len = len * 16 + static_cast<std::size_t>(d);
            }
            m_left = len > 4 ? len - 4 : 0;  // flush, delimiter and empty lines carry nothing
            m_band_next = m_left > 0;
            continue;
        }
        if (m_band_next) {
            m_band = bytes[i];
            m_band_next = false;
            m_line_hash = k_fnv_basis;
            m_line_len = 0;
            ++i;
            if (--m_left == 0) line_done();
            continue;
        }
        const std::size_t k = std::min(m_left, bytes.size() - i);
        if (m_band == '\x01') {
            seen.pack = true;
            take_pack(bytes.substr(i, k));
        }
        if (m_band == '\x02')
            for (std::size_t j = i; j < i + k; ++j)
                m_line_hash = (m_line_hash ^ static_cast<unsigned char>(bytes[j])) * k_fnv_prime;
        m_line_len += k;
        i += k;
        m_left -= k;
        if (m_left == 0) line_done();
    }
    return seen;
}

void PackAnswerScan::take_pack(std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), sizeof m_pack_head - m_pack_head_len);
    std::memcpy(m_pack_head + m_pack_head_len, bytes.data(), n);
    m_pack_head_len += n;
}

std::optional<std::uint32_t> PackAnswerScan::pack_objects() const {
    // "PACK", the version and the object count, all big-endian.
    if (m_pack_head_len < sizeof m_pack_head || std::string_view(m_pack_head, 4) != "PACK") return std::nullopt;
    std::uint32_t n = 0;
    for (std::size_t i = 8; i < 12; ++i) n = (n << 8) | static_cast<unsigned char>(m_pack_head[i]);
    return n;
}

void set_transport_tuning(TransportTuning tuning) {
    g_idle_ms = tuning.idle_timeout.count();
    g_max_pack_wait_ms = tuning.max_pack_wait.count();
    g_low_speed_bytes = tuning.low_speed_bytes;
    g_low_speed_window_ms = tuning.low_speed_window.count();
    g_max_advertisement = tuning.max_advertisement;
    g_max_pack_answer = tuning.max_pack_answer;
    g_max_pack_objects = tuning.max_pack_objects;
}

std::string clean_error_body(std::string_view body) {
    std::u32string text = decode_utf8(body);
    for (char32_t& c : text)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    std::string out;
    std::size_t kept = 0;
    bool pending_space = false;
    for (char32_t c : text) {
        if (is_space32(c)) {
            pending_space = kept > 0;
            continue;
        }
        if (pending_space) {
            if (kept == 300) break;
            out.push_back(' ');
            ++kept;
            pending_space = false;
        }
        if (kept == 300) break;
        append_utf8(out, c);
        ++kept;
    }
    return out;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::string> parse_git_state(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string s = header_lower(value);
    if (s.empty() || s.size() > 32) return std::nullopt;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
    return s;
}

void register_git_transport_schemes() {
    for (const char* scheme : {"https", "http"}) {
        if (git_transport_register(scheme, git_transport_factory, nullptr) < 0) {
            const git_error* e = git_error_last();
            k_transport_log.warn("git aktarımı kaydedilemedi ({}): {}", scheme, e && e->message ? e->message : "");
        }
    }
}

}  // namespace velorn::app::git
