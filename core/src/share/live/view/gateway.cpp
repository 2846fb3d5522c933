// The http view's local side: a listener on an ephemeral loopback port, its accept loop, the viewer
// window, and the gateway that serves each accepted connection. A request is admitted only with the
// view's own Host and key cookie; it travels to the sharer over the "http" channel (the body in
// pieces as it is read) and its answer streams back chunked as the sharer sends it.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/src/base/ascii.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/view/http.hpp"
#include "core/src/share/live/view/parts.hpp"

namespace velorn::core::share {
namespace {

// A name from elsewhere as the window shows it: what would hide or reorder the text around it written
// as codes, then cut after 60 characters as shown (and "…" when there are more).
std::string viewer_name(std::string_view name) { return dialog_text_cut(name, 60); }

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace lr = link::rtc;
using asio::ip::tcp;
using Request = http::request<http::buffer_body>;

constexpr std::string_view k_key_path = "/__velorn/auth";
constexpr std::size_t k_body_piece = 16'384;
constexpr std::chrono::seconds k_linger{2};

// What admits a request to one view's gateway.
struct Admission {
    std::string key;          // the "k" of the key address
    std::string cookie_name;  // "vlk_p2p_PORT": each view's cookie is its own
    std::string token;
    std::string host;  // "127.0.0.1:PORT"
};

bool plain_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool has_cookie(const Request& request, const Admission& admission) {
    const std::string wanted = admission.cookie_name + "=" + admission.token;
    for (auto it = request.find(http::field::cookie);
         it != request.end() && it->name() == http::field::cookie; ++it) {
        const std::string_view value(it->value().data(), it->value().size());
        if (!plain_text(value)) continue;
        for (auto piece : split(value, ';'))
            if (trim(piece) == wanted) return true;
    }
    return false;
}

// The cookie header without the key cookies of any view; empty when nothing else is left.
std::string rewrite_cookie(std::string_view value) {
    std::string out;
    bool first = true;
    for (auto piece : split(value, ';')) {
        piece = trim(piece);
        if (piece.starts_with("vlk_p2p")) continue;
        if (!first) out += "; ";
        out += piece;
        first = false;
    }
    return first ? std::string() : out;
}

constexpr std::string_view k_hop_headers[] = {
    "connection", "keep-alive",          "proxy-connection",   "transfer-encoding", "te",
    "trailer",    "proxy-authorization", "proxy-authenticate", "content-length"};

bool hop_header(std::string_view lower) {
    for (auto name : k_hop_headers)
        if (lower == name) return true;
    return false;
}

// The request's headers for the sharer: lower-case names in order of first appearance, each value
// of a name after its first, values that are not plain text emptied.
HeaderList request_headers(const Request& request, bool websocket) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> values;
    for (const auto& field : request) {
        std::string name =
            ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
        std::string value(field.value().data(), field.value().size());
        if (!plain_text(value)) value.clear();
        // "expect" is answered here: the body is already on its way when the sharer sees the request.
        if (hop_header(name) || name == "host" || name == "referer" || name == "origin" || name == "expect")
            continue;
        if (websocket && (name == "upgrade" || name.starts_with("sec-websocket-"))) continue;
        if (name == "cookie") {
            value = rewrite_cookie(value);
            if (value.empty()) continue;
        }
        auto [it, added] = values.try_emplace(name);
        if (added) order.push_back(name);
        it->second.push_back(std::move(value));
    }
    HeaderList out;
    for (const auto& name : order)
        for (auto& value : values[name]) out.emplace_back(name, std::move(value));
    return out;
}

bool is_websocket_open(const Request& request) {
    auto it = request.find(http::field::upgrade);
    if (it == request.end()) return false;
    const std::string_view value(it->value().data(), it->value().size());
    return plain_text(value) && ascii_lower(value) == "websocket";
}

bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the sharer's head can be a final HTTP answer.
bool valid_head(const AnswerHead& head) {
    if (head.status < 200 || head.status > 999) return false;
    for (const auto& [name, value] : head.headers) {
        if (name.empty()) return false;
        for (unsigned char c : name)
            if (!token_char(c)) return false;
        for (unsigned char c : value)
            if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Reset: the answer did not arrive whole. The connection is reset, not closed, so that every client
// sees the answer fail, whatever it makes of an answer that merely stops.
enum class After { KeepGoing, Close, Reset, HandedOver };

// `text` outlives the answer (a literal, or a named string of the caller).
asio::awaitable<After> text_answer(tcp::socket& socket, const Request& request, unsigned status,
                                   std::string_view text, bool close = false) {
    http::response<http::string_body> res{static_cast<http::status>(status), request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    res.keep_alive(request.keep_alive() && !close);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec || close || !request.keep_alive() ? After::Close : After::KeepGoing;
}

// Waits for the head of `id` at most the answer time-out on `clock`; nullopt when it did not come
// (time-out, or the entry was removed unanswered).
asio::awaitable<std::optional<HeadOrError>> wait_head(ctx::Pending<HeadOrError> head, const Clock& clock) {
    auto ready = std::make_shared<ctx::Completer<void>>();
    auto readiness = ready->pending();
    head.on_ready([ready](const ctx::Joined<HeadOrError>&) { ready->set(); });
    co_await ctx::wait_until(readiness, clock, clock.now() + k_view_answer_timeout);
    if (!head.is_ready()) co_return std::nullopt;
    auto joined = head.join();  // ready: does not block
    if (!joined) co_return std::nullopt;
    co_return std::move(*joined);
}

// The length of the sharer's answer body when its head names one that holds: every content-length
// the same number and no transfer-encoding. A sharer of an earlier build sends none.
std::optional<std::uint64_t> answer_length(const HeaderList& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        const std::string lower = ascii_lower(name);
        if (lower == "transfer-encoding") return std::nullopt;
        if (lower != "content-length") continue;
        const std::string_view digits = trim(value);
        if (digits.empty() || digits.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length && *length != n) return std::nullopt;
        length = n;
    }
    return length;
}

// Streams the answer body to the browser: with the site's length when it gave one, else chunked.
// Reset when the answer did not arrive whole (the sharer failed or went, or the body did not match
// its length); Close when the browser went away.
asio::awaitable<After> stream_answer(tcp::socket& socket, const Request& request, P2pView& view,
                                     std::uint32_t id, std::shared_ptr<lr::DataChannel> channel,
                                     AnswerHead head, std::shared_ptr<WsFeed> body) {
    boost::system::error_code ec;
    const bool head_only = request.method() == http::verb::head || head.status == 304;
    const bool bodiless = head_only || head.status == 204;
    const std::optional<std::uint64_t> length = head.status == 204 ? std::nullopt : answer_length(head.headers);
    http::response<http::buffer_body> res{static_cast<http::status>(head.status), request.version()};
    for (const auto& [name, value] : head.headers) {
        const std::string lower = ascii_lower(name);
        if (hop_header(lower) || lower == "upgrade" || lower == "host") continue;
        res.insert(name, value);
    }
    res.keep_alive(request.keep_alive());
    // A HEAD's or a 304's length is that of the body it did not send.
    if (length) res.content_length(*length);
    if (!bodiless && !length) res.chunked(true);
    res.body().data = nullptr;
    res.body().more = !bodiless;
    http::response_serializer<http::buffer_body> writer{res};
    co_await http::async_write_header(socket, writer, asio::redirect_error(asio::use_awaitable, ec));
    bool complete = bodiless;
    std::uint64_t written = 0;
    while (!ec && !bodiless) {
        auto item = co_await body->take();
        if (!item || item->kind == WsFeedMessage::Kind::Error) break;  // cut short or failed
        if (item->kind == WsFeedMessage::Kind::Close) {
            complete = !length || written == *length;
            break;
        }
        if (item->data.empty()) continue;
        if (length && item->data.size() > *length - written) break;  // more than the site announced
        written += item->data.size();
        res.body().data = item->data.data();
        res.body().size = item->data.size();
        res.body().more = true;
        co_await http::async_write(socket, writer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
    }
    if (ec) {
        // The browser went away: the sharer stops sending it.
        (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, id));
        view.drop_pending(id);
        co_return After::Close;
    }
    if (!complete) {
        // The sharer stops sending what no one takes any more.
        (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, id));
        view.drop_pending(id);
        co_return After::Reset;
    }
    if (!bodiless) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        co_await http::async_write(socket, writer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
    }
    co_return ec || !request.keep_alive() ? After::Close : After::KeepGoing;
}

asio::awaitable<After> handle(tcp::socket& socket, beast::flat_buffer& buffer,
                              http::request_parser<http::buffer_body>& parser, const Admission& admission,
                              std::shared_ptr<P2pView> view, const Clock& clock) {
    Request& request = parser.get();
    const bool body_unread = !parser.is_done();
    // Names that resolve to this address (rebinding) and other views' pages get nothing.
    auto host = request.find(http::field::host);
    if (host == request.end() ||
        std::string_view(host->value().data(), host->value().size()) != admission.host)
        co_return co_await text_answer(socket, request, 403, "Yetkisiz", body_unread);

    const std::string target(request.target().data(), request.target().size());
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    const std::string path_query = target.empty() ? "/" : target;
    if (path == k_key_path) {
        if (question != std::string::npos) {
            const std::string wanted = "k=" + admission.key;
            for (auto piece : split(std::string_view(target).substr(question + 1), '&')) {
                if (piece != wanted) continue;
                http::response<http::empty_body> res{http::status::found, request.version()};
                res.set(http::field::location, "/");
                res.set(http::field::set_cookie, fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                                                             admission.cookie_name, admission.token));
                res.keep_alive(request.keep_alive() && !body_unread);
                res.prepare_payload();
                boost::system::error_code ec;
                co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
                co_return ec || !res.keep_alive() ? After::Close : After::KeepGoing;
            }
        }
        co_return co_await text_answer(socket, request, 403, "Yetkisiz", body_unread);
    }
    if (!has_cookie(request, admission))
        co_return co_await text_answer(socket, request, 403, "Yetkisiz", body_unread);
    if (view->is_closed.load())
        co_return co_await text_answer(socket, request, 502, "Bağlantı kesildi", body_unread);
    auto channel = view->main_channel();
    if (!channel) co_return co_await text_answer(socket, request, 502, "Bağlantı yok", body_unread);

    const bool websocket = is_websocket_open(request);
    HeaderList headers = request_headers(request, websocket);
    const std::uint32_t id = view->next_id.fetch_add(1);
    ctx::Completer<HeadOrError> head_sender;
    auto head = head_sender.pending();
    std::shared_ptr<WsFeed> body;
    {
        PendingAnswer entry;
        entry.head.emplace(std::move(head_sender));
        body = entry.body;
        std::lock_guard lock(view->pending_mutex);
        view->pending.insert_or_assign(id, std::move(entry));
    }
    if (view->is_closed.load()) view->drop_pending(id);  // closed in between: its teardown missed this one

    if (websocket) {
        if (!p2p_channel_send_json(*channel, control_ws(id, path_query, headers))) {
            view->drop_pending(id);
            co_return co_await text_answer(socket, request, 502, "Gönderilemedi", true);
        }
        auto answer = co_await wait_head(head, clock);
        if (!answer) {
            view->drop_pending(id);
            co_return co_await text_answer(socket, request, 504, "Zaman aşımı", true);
        }
        if (auto* failure = std::get_if<std::string>(&*answer)) {
            view->drop_pending(id);
            co_return co_await text_answer(socket, request, 502, *failure, true);
        }
        auto out = std::make_shared<WsFeed>();
        std::shared_ptr<WsFeed> replaced;
        {
            std::lock_guard lock(view->sockets_mutex);
            replaced = std::exchange(view->sockets[id], out);
        }
        if (replaced) replaced->end();
        if (view->is_closed.load()) out->end();
        http::request<http::empty_body> open{request.base()};
        p2p_view_ws_bridge_start(std::move(socket), std::move(open), out, channel, view, id);
        co_return After::HandedOver;
    }

    // A body announced over the limit is refused before anything goes to the sharer.
    if (auto length = parser.content_length(); length && *length > k_view_body_max) {
        view->drop_pending(id);
        co_return co_await text_answer(socket, request, 413, "Gövde 50 MB'yi aşıyor", true);
    }
    if (!p2p_channel_send_json(
            *channel,
            control_req(id, std::string_view(request.method_string().data(), request.method_string().size()),
                        path_query, headers))) {
        view->drop_pending(id);
        co_return co_await text_answer(socket, request, 502, "Gönderilemedi", true);
    }
    if (auto expect = request.find(http::field::expect);
        expect != request.end() &&
        ascii_lower(std::string_view(expect->value().data(), expect->value().size())) == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, request.version()};
        boost::system::error_code ec;
        co_await http::async_write(socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
    }
    std::vector<std::uint8_t> piece(k_body_piece);
    std::uint64_t total = 0;
    bool broken = false;
    while (!parser.is_done()) {
        request.body().data = piece.data();
        request.body().size = piece.size();
        boost::system::error_code ec;
        co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t n = piece.size() - request.body().size;
        total += n;
        if (total > k_view_body_max) {
            (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, id));
            view->drop_pending(id);
            co_return co_await text_answer(socket, request, 413, "Gövde 50 MB'yi aşıyor", true);
        }
        if (n > 0) {
            auto sent = co_await p2p_channel_send(*channel, FrameKind::Body, id, std::span(piece.data(), n));
            if (!sent) {
                view->drop_pending(id);
                co_return co_await text_answer(socket, request, 502, "Gönderilemedi", true);
            }
        }
        if (ec) {
            broken = true;  // the body ends here; the browser is gone
            break;
        }
    }
    if (broken) {
        (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, id));
        view->drop_pending(id);
        co_return After::Close;
    }
    if (!p2p_channel_send_json(*channel, control_plain(ControlType::End, id))) {
        view->drop_pending(id);
        co_return co_await text_answer(socket, request, 502, "Gönderilemedi", true);
    }
    auto answer = co_await wait_head(head, clock);
    if (!answer) {
        (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, id));
        view->drop_pending(id);
        co_return co_await text_answer(socket, request, 504, "Zaman aşımı");
    }
    if (auto* failure = std::get_if<std::string>(&*answer)) {
        view->drop_pending(id);
        if (*failure == "end") co_return co_await text_answer(socket, request, 502, "Yanıt hatası");
        const std::string text = fmt::format("Paylaşım hatası: {}", *failure);
        co_return co_await text_answer(socket, request, 502, text);
    }
    auto& got = std::get<AnswerHead>(*answer);
    if (!valid_head(got)) {
        (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, id));
        view->drop_pending(id);
        co_return co_await text_answer(socket, request, 502, "Yanıt hatası");
    }
    co_return co_await stream_answer(socket, request, *view, id, channel, std::move(got), std::move(body));
}

// Ends the connection with a reset: what the client has not read yet is dropped with it.
void reset_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// One accepted connection, one request after the other (pipelined ones included).
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Admission> admission,
                                       std::shared_ptr<P2pView> view, const Clock& clock) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        // The gateway counts the body itself (this Beast refuses every sized body with boost::none).
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        co_await http::async_read_header(socket, buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        const After after = co_await handle(socket, buffer, parser, *admission, view, clock);
        if (after == After::HandedOver) co_return;
        if (after == After::Reset) co_return reset_connection(socket);
        if (after == After::Close) break;
    }
    // A client may still be sending a body it was refused: its bytes are read and dropped for a
    // moment, so that closing does not reset the connection before it read the answer.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer linger(socket.get_executor(), k_linger);
    linger.async_wait([&socket](boost::system::error_code e) {
        boost::system::error_code closing;
        if (!e) socket.close(closing);
    });
    std::array<char, 16'384> drop{};
    while (socket.is_open()) {
        boost::system::error_code ec;
        co_await socket.async_read_some(asio::buffer(drop), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    linger.cancel();
    socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener,
                                  std::shared_ptr<const Admission> admission, std::shared_ptr<P2pView> view,
                                  std::shared_ptr<StopSignal> stop, const Clock& clock) {
    const StopWatch watch(stop, [listener] {
        asio::post(listener->get_executor(), [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    });
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(asio::make_strand(listener->get_executor()));
        co_await listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (stop->raised() || !listener->is_open()) break;
        if (ec) continue;  // a failed accept does not end the loop
        // An answer goes out in several writes (head, pieces, last chunk): without this each small
        // answer would wait for the browser's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        auto strand = socket.get_executor();
        auto serving = serve_connection(std::move(socket), admission, view, clock);
        asio::co_spawn(strand, std::move(serving), asio::detached);
    }
}

}  // namespace

std::string p2p_banner_text(std::string_view owner) {
    return "Bu sayfa " + viewer_name(owner) + " kullanıcısının ağından doğrudan geliyor. Şifre girme.";
}

std::string p2p_viewer_title(std::string_view title, std::string_view owner) {
    return fmt::format("{} · {} (P2P)", viewer_name(title), viewer_name(owner));
}

namespace {

void report_error(const ViewEnv& env, const P2pView& view, const std::string& text) {
    auto event = view_state_event(view.code, "error");
    event["error"] = text;
    env.emit_state(event);
}

}  // namespace

asio::awaitable<void> p2p_local_listener(std::weak_ptr<const ViewEnv> weak_env, std::shared_ptr<P2pView> view) {
    auto env = weak_env.lock();
    if (!env) co_return;
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    listener->open(at.protocol(), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return report_error(*env, *view, ec.message());
    const auto local = listener->local_endpoint(ec);
    if (ec) co_return report_error(*env, *view, ec.message());
    const std::uint16_t port = local.port();

    auto admission = std::make_shared<Admission>();
    admission->key = p2p_random_hex(16);
    admission->cookie_name = fmt::format("vlk_p2p_{}", port);
    admission->token = p2p_random_hex(24);
    admission->host = fmt::format("127.0.0.1:{}", port);

    // The loop of an earlier open of this view ends; the view's close ends this one.
    auto stop = std::make_shared<StopSignal>();
    std::function<void()> replaced;
    {
        std::lock_guard lock(view->server_mutex);
        replaced = std::exchange(view->server_stop, [stop] { stop->raise(); });
    }
    if (replaced) replaced();
    if (view->is_closed.load()) stop->raise();
    asio::co_spawn(listener->get_executor(), accept_loop(listener, admission, view, stop, *env->hooks.clock),
                   asio::detached);

    if (!env->hooks.open_window) co_return report_error(*env, *view, "no window");
    ViewerWindow window;
    window.label = p2p_window_label(view->code, view->session);
    window.origin = fmt::format("http://127.0.0.1:{}", port);
    window.url = fmt::format("{}{}?k={}", window.origin, k_key_path, admission->key);
    window.title = p2p_viewer_title(view->title, view->owner);
    window.banner = p2p_banner_text(view->owner);
    window.code = view->code;
    window.session = view->session;
    // The window is built on the shell's thread; the service may go meanwhile.
    auto open_window = env->hooks.open_window;
    env.reset();
    auto built = co_await open_window(std::move(window));
    env = weak_env.lock();
    if (!env) co_return;
    if (!built) co_return report_error(*env, *view, built.error().text());
    auto event = view_state_event(view->code, "open");
    event["port"] = port;
    env->emit_state(event);
}

}  // namespace velorn::core::share
