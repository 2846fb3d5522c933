#include "app/src/programs/ui/vlprog_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/programs/login/login_flow.hpp"
#include "app/src/programs/remote/api.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "core/src/base/ascii.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ext/checks.hpp"

namespace velorn::app::programs::ui {
namespace {

inline constexpr log::Target k_log{"app_lib::program_ui::run"};

bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

bool api_path(std::string_view path, std::string_view prefix) {
    path = path.substr(0, path.find_first_of("?#"));
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// A token of RFC 9110 (methods), and a request target without blanks or control characters.
bool http_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
            return false;
    return true;
}
bool plain_text(std::string_view s, bool tab_ok) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && !(tab_ok && c == '\t')) || u == 127) return false;
    }
    return true;
}

}  // namespace

std::string program_view_label(std::string id) {
    std::replace(id.begin(), id.end(), '.', ':');
    return "prog-" + id;
}

std::optional<std::string> program_id_from_label(std::string_view label) {
    if (!label.starts_with("prog-")) return std::nullopt;
    std::string id(label.substr(5));
    std::replace(id.begin(), id.end(), ':', '.');
    if (!core::ext::program_id_ok(id)) return std::nullopt;
    return id;
}

std::string program_view_origin(const std::string& id) { return "vlprog://" + id; }

std::optional<std::string> vlprog_upstream_path(std::string_view host, std::string_view pq, const std::string& id) {
    if (pq.empty() || pq.front() != '/') return std::nullopt;
    if (host == id) return std::string(pq);
    if (host != "localhost") return std::nullopt;
    const std::string p = "/" + id;
    if (pq == p) return "/";
    if (pq.starts_with(p) && pq.size() > p.size()) {
        if (pq[p.size()] == '/') return std::string(pq.substr(p.size()));
        if (pq[p.size()] == '?') return "/" + std::string(pq.substr(p.size()));
    }
    const auto first = pq.substr(1, pq.find_first_of("/?", 1) - 1);
    if (core::ext::program_id_ok(first)) return std::nullopt;  // names another program
    return std::string(pq);
}

bool is_login_api_path(std::string_view path) { return api_path(path, "/.well-known/velorn-login"); }
bool is_remote_api_path(std::string_view path) { return api_path(path, "/.well-known/velorn-remote"); }

HeaderPairs ui_proxy_request_headers(const HeaderPairs& in, const std::string& host_value,
                                     const std::optional<std::string>& token, const std::string& origin_value) {
    HeaderPairs out;
    for (const auto& [raw, value] : in) {
        const auto name = ascii_lower(raw);
        if (in_list(name, {"te", "host", "trailer", "upgrade", "referer", "trailers", "forwarded", "x-real-ip",
                           "connection", "keep-alive", "authorization", "content-length", "x-forwarded-for",
                           "proxy-connection", "x-forwarded-host", "transfer-encoding", "x-forwarded-proto",
                           "proxy-authenticate", "proxy-authorization", "expect"}) ||
            name.starts_with("sec-websocket-"))
            continue;
        if (name == "origin") out.emplace_back(name, origin_value);
        else out.emplace_back(name, value);
    }
    out.emplace_back("host", host_value);
    if (token) out.emplace_back("authorization", "Bearer " + *token);
    return out;
}

std::string program_view_policy(const std::string& origin) {
    const std::string o = "'self' " + origin;
    return "default-src " + o + "; script-src " + o + " 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'; style-src " +
           o + " 'unsafe-inline'; img-src " + o + " data: blob:; font-src " + o + " data:; media-src " + o +
           " data: blob:; connect-src " + o + "; worker-src " + o + " blob:; child-src " + o + " blob:; frame-src " +
           o + "; object-src 'none'; base-uri " + o + "; form-action " + o + "; frame-ancestors 'self' " +
           lib::k_app_origin;
}

HeaderPairs ui_proxy_response_headers(const HeaderPairs& in, const std::string& origin, const std::string& host_value) {
    HeaderPairs out;
    for (const auto& [raw, value] : in) {
        const auto name = ascii_lower(raw);
        if (in_list(name, {"te", "trailer", "upgrade", "alt-svc", "trailers", "connection", "keep-alive",
                           "set-cookie2", "content-length", "public-key-pins", "clear-site-data", "proxy-connection",
                           "transfer-encoding", "proxy-authenticate", "proxy-authorization",
                           "strict-transport-security"}))
            continue;
        if (name == "set-cookie") {
            std::string kept;
            std::size_t start = 0;
            bool first = true;
            while (start <= value.size()) {
                const auto end = std::min(value.find(';', start), value.size());
                const auto part = trim(std::string_view(value).substr(start, end - start));
                if (!ascii_lower(part).starts_with("domain=")) {
                    if (!first) kept += "; ";
                    kept += part;
                    first = false;
                }
                start = end + 1;
            }
            out.emplace_back(name, kept);
            continue;
        }
        if (name == "location" || name == "content-location") {
            std::string v = value;
            for (const std::string& prefix : {"http://" + host_value, std::string("http://localhost"), std::string("http://127.0.0.1")}) {
                if (v == prefix) {
                    v = "/";
                    break;
                }
                if (v.starts_with(prefix) && v.size() > prefix.size() && v[prefix.size()] == '/') {
                    v = v.substr(prefix.size());
                    break;
                }
            }
            out.emplace_back(name, v);
            continue;
        }
        out.emplace_back(name, value);
    }
    out.emplace_back("content-security-policy", program_view_policy(origin));
    out.emplace_back("referrer-policy", "no-referrer");
    out.emplace_back("x-dns-prefetch-control", "off");
    return out;
}

shell::SchemeResponse ui_error_reply(int status, std::string text) {
    return shell::SchemeResponse{status,
                                 "text/plain; charset=utf-8",
                                 {{"content-security-policy", "default-src 'none'"}, {"cache-control", "no-store"}},
                                 std::move(text)};
}

shell::SchemeResponse ui_json_reply(int status, const nlohmann::ordered_json& value) {
    shell::SchemeResponse r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    r.headers = {{"cache-control", "no-store"},
                 {"x-content-type-options", "nosniff"},
                 {"content-security-policy", "default-src 'none'"}};
    r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return r;
}

namespace {

// One relay of a request to the server: the answer streams to the view as it comes. Answered: the
// responder has its answer (a failure after the head ends the body as failed). Else the error code.
struct Relay {
    const std::string& origin;
    shell::SchemeResponder& responder;
    std::unique_ptr<shell::SchemeStream> stream;
    std::uint64_t received = 0;
    bool too_large = false;
    bool reader_gone = false;
    std::uint64_t body_read = 0;  // of a streamed request body

    Result<> run(const UiTarget& target, const std::string& path, const HeaderPairs& in, std::string_view body,
                 const std::shared_ptr<shell::SchemeBodyReader>& reader, std::optional<std::uint64_t> size) {
        const std::string host_value = target.port ? "127.0.0.1:" + std::to_string(*target.port) : "localhost";
        UiExchange x;
        x.method = method;
        x.target = path;
        x.headers = ui_proxy_request_headers(in, host_value, target.port ? target.token : std::nullopt,
                                             "http://" + host_value);
        x.body = body;
        if (reader) {
            // Streamed as the engine hands it over, counted against the limit as it passes.
            x.body_source = [&](char* out, std::size_t n) {
                auto got = reader->read(out, n);
                if (got) body_read += *got;
                return got;
            };
            x.body_size = size;
            x.body_limit = k_proxy_request_limit;
        }
        x.limit = k_proxy_response_limit;
        x.timeout = k_proxy_time_limit;
        UiStreamSink sink;
        sink.head = [&](long status, HeaderPairs headers) {
            for (const auto& [name, value] : headers) {
                if (ascii_lower(name) != "content-length") continue;
                std::uint64_t n = 0;
                const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec != std::errc() || end != value.data() + value.size() || n > k_proxy_response_limit) {
                    too_large = ec == std::errc::result_out_of_range || n > k_proxy_response_limit;
                    if (too_large) return false;
                }
            }
            std::string content_type;
            std::vector<shell::Header> out;
            for (auto& [name, value] : ui_proxy_response_headers(headers, origin, host_value)) {
                if (name == "content-type" && content_type.empty()) content_type = value;
                else out.push_back({name, value});
            }
            stream = responder.stream(static_cast<int>(status), std::move(content_type), std::move(out));
            return true;
        };
        sink.body = [&](std::string_view piece) {
            received += piece.size();
            if (received > k_proxy_response_limit) {
                too_large = true;
                return false;
            }
            if (!stream->wait_room(std::chrono::steady_clock::now() + k_proxy_time_limit)) {
                reader_gone = true;
                return false;
            }
            stream->write(piece);
            return true;
        };
        auto done = ui_http_stream(target, x, sink);
        if (stream) {
            if (done) {
                stream->finish();
            } else {
                // Cut short: the view must not take what it got for the whole answer.
                if (!reader_gone)
                    k_log.warn("[program-ui] vekil: {}", too_large ? std::string("ui_too_large") : done.error().text());
                stream->fail();
            }
            return {};
        }
        if (too_large) return fail("ui_too_large");
        return done;
    }

    std::string method;
};

}  // namespace

std::string scheme_body_read(shell::SchemeBodyReader& reader, std::size_t cap) {
    std::string body;
    char piece[16384];
    while (body.size() < cap) {
        const auto got = reader.read(piece, std::min(sizeof piece, cap - body.size()));
        if (!got || *got == 0) break;
        body.append(piece, *got);
    }
    return body;
}

void vlprog_request(lib::App& app, const shell::SchemeRequest& request, shell::SchemeResponder& responder) {
    auto reply = [&](int status, std::string text) { responder.respond(ui_error_reply(status, std::move(text))); };
    const auto id = program_id_from_label(request.window_label);
    if (!id) return reply(403, "Yetkisiz");
    std::string_view uri = request.uri;
    std::string host;
    std::string pq = "/";
    if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
        const auto rest = uri.substr(scheme + 3);
        const auto cut = rest.find_first_of("/?#");
        host = std::string(rest.substr(0, cut));
        if (cut != std::string_view::npos) pq = std::string(rest.substr(cut, rest.find('#', cut) - cut));
        if (!pq.empty() && pq.front() == '?') pq = "/" + pq;
    }
    const auto path = vlprog_upstream_path(host, pq, *id);
    if (!path) return reply(403, "Yetkisiz");
    // The program-facing sign-in and remote APIs are answered by program sign-in and remote access, with
    // a streamed body taken whole up to one byte past what they accept (their own checks refuse more).
    if (is_remote_api_path(*path) || is_login_api_path(*path)) {
        shell::SchemeRequest whole = request;
        if (request.body_reader) whole.body = scheme_body_read(*request.body_reader, 65'537);
        if (is_remote_api_path(*path))
            return responder.respond(programs::remote::program_remote_api(app, whole, *path, *id));
        return responder.respond(programs::login::login_status_reply(
            programs::login::program_login_api(app, whole.window_label, whole.method, whole.uri, whole.body)));
    }
    auto& tables = program_tables(app);
    auto target = tables.ui_endpoint(*id);
    if (!target) return reply(503, "Program arayüzü kapalı");
    if (request.body.size() > k_proxy_request_limit) return reply(413, "Gövde 50 MB'yi aşıyor");
    // A streamed body: its announced length is checked first; one without goes chunked.
    std::shared_ptr<shell::SchemeBodyReader> reader;
    std::optional<std::uint64_t> body_size;
    if (request.body_reader && request.method != "GET" && request.method != "HEAD") {
        reader = request.body_reader;
        for (const auto& h : request.headers) {
            if (ascii_lower(h.name) != "content-length") continue;
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > k_proxy_request_limit))
                return reply(413, "Gövde 50 MB'yi aşıyor");
            if (ec == std::errc() && end == h.value.data() + h.value.size()) body_size = n;
        }
    }
    if (!http_token(request.method) || !plain_text(*path, false) || path->find(' ') != std::string::npos)
        return reply(400, "Geçersiz istek");
    HeaderPairs in;
    for (const auto& h : request.headers) {
        if (!http_token(h.name) || !plain_text(h.value, true)) return reply(400, "Geçersiz istek");
        in.emplace_back(h.name, h.value);
    }
    const auto origin = program_view_origin(*id);
    std::optional<std::string> first_error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Relay relay{origin, responder, nullptr, 0, false, false, 0, request.method};
        auto done = relay.run(*target, *path, in, request.body, reader, body_size);
        if (done) return;
        const auto code = done.error().text();
        if (code == "ui_body_too_large") return reply(413, "Gövde 50 MB'yi aşıyor");
        if (code == "ui_timeout") return reply(504, "Zaman aşımı");
        if (code == "ui_too_large") return reply(502, "Yanıt çok büyük");
        if (!first_error) first_error = code;
        if (relay.body_read > 0) break;  // a body partly sent cannot be sent again
        if (attempt > 0 || code != "ui_unreachable") break;
        auto healed = ui_runner_ensure(app, *id);
        if (!healed) break;
        target = tables.ui_endpoint(*id);
        if (!target) break;
    }
    k_log.warn("[program-ui] vekil: {}", first_error.value_or("ui_unreachable"));
    reply(502, "Program arayüzüne ulaşılamadı");
}

namespace {

// Requests of one view in flight at a time, as a browser holds six connections to a host; the others
// wait their turn in order. A page's burst of assets otherwise opened as many connections at once and
// overflowed a small listen backlog (Python's is 5), and the dropped connections waited for their SYN
// to be sent again (1 s, then 3 s).
constexpr std::size_t k_requests_per_view = 6;

class ViewGate {
  public:
    // Runs `start` now when the view has a free place, else once one frees; false (nothing run) when
    // the view's queue is full. Any thread.
    bool enter(const std::string& view, std::function<void()> start) {
        {
            std::lock_guard lock(m_mutex);
            auto& v = m_views[view];
            if (v.active >= k_requests_per_view) {
                if (v.waiting.size() >= k_proxy_view_waiting_limit) return false;
                v.waiting.push_back(std::move(start));
                return true;
            }
            ++v.active;
        }
        start();
        return true;
    }
    // A request of the view has ended: the next waiting one takes its place.
    void leave(const std::string& view) {
        std::function<void()> next;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_views.find(view);
            if (it == m_views.end()) return;
            if (!it->second.waiting.empty()) {
                next = std::move(it->second.waiting.front());
                it->second.waiting.pop_front();
            } else if (--it->second.active == 0) {
                m_views.erase(it);
            }
        }
        if (next) next();
    }

  private:
    struct View {
        std::size_t active = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex m_mutex;  // guards m_views
    std::map<std::string, View> m_views;
};

}  // namespace

shell::SchemeHandler vlprog_handler(std::weak_ptr<lib::App> weak) {
    // Shared by the handler and its requests in flight.
    auto gate = std::make_shared<ViewGate>();
    return [weak, gate](shell::SchemeRequest request, std::shared_ptr<shell::SchemeResponder> responder) {
        if (!weak.lock()) return;
        const std::string view = request.window_label;
        const bool queued = gate->enter(view, [weak, gate, view, request = std::move(request), responder]() mutable {
            auto app = weak.lock();
            if (!app) return gate->leave(view);
            app->runtime().blocking().post([weak, gate, view, request = std::move(request), responder]() {
                if (auto a = weak.lock()) vlprog_request(*a, request, *responder);
                gate->leave(view);
            });
        });
        if (!queued) responder->respond(ui_error_reply(429, "rate_limited"));
    };
}

}  // namespace velorn::app::programs::ui
