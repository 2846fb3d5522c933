// WebSocket forwards: what the viewer's "ws" asks for, and the forward over plain TCP ("ws").

#include <boost/asio/strand.hpp>
#include <cctype>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/ws/forward.hpp"

namespace velorn::core::share {

namespace ws_detail {
namespace {

constexpr std::string_view k_ws_excluded[] = {"sec-websocket-key", "sec-websocket-version",
                                              "sec-websocket-extensions", "cookie2"};

bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// The request line is written with the path as it is: a space, a line break or another control byte
// would let it carry another request, Host or method to the site.
bool request_target_ok(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7f;
    });
}

bool header_value_ok(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

asio::awaitable<void> forward_plain(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, WsOpen open) {
    auto executor = co_await asio::this_coro::executor;
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(executor);
    const StopWatch opening(context->stop, ws_closer(ws));  // the viewer's stop ends the opening too
    auto timed_out = std::make_shared<bool>(false);
    auto opened = ws_open_timeout(ws, *context, timed_out);
    auto failed = co_await ws_connect(*ws, open.endpoint, timed_out);
    if (!failed) failed = co_await ws_handshake(*ws, open, timed_out);
    opened.set();
    if (failed) {
        (void)p2p_channel_send_json(*context->channel, control_err(id, *failed));
        co_return;
    }
    co_await ws_relay(std::move(context), id, std::move(ws));
}

}  // namespace

WsOpen ws_open_of(const HttpChannelContext& context, std::string path, const HeaderList& headers) {
    const ShareSettings& target = context.target;
    WsOpen open;
    boost::system::error_code ec;
    open.endpoint = tcp::endpoint(asio::ip::make_address(target.address, ec), target.port);
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    open.host = host + ":" + std::to_string(target.port);
    open.path = !path.empty() && path.front() == '/' ? std::move(path) : "/" + path;
    for (const auto& [raw_name, value] : headers) {
        std::string name = raw_name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (p2p_hop_by_hop(name) || std::find(std::begin(k_ws_excluded), std::end(k_ws_excluded), name) != std::end(k_ws_excluded))
            continue;
        if (!header_name_ok(name) || !header_value_ok(value)) continue;
        auto same = std::find_if(open.headers.begin(), open.headers.end(), [&](const auto& h) { return h.first == name; });
        if (same != open.headers.end()) same->second = value;  // one value per name, the last one
        else open.headers.emplace_back(std::move(name), value);
    }
    return open;
}

}  // namespace ws_detail

void HttpChannelContext::drop_feed(std::uint32_t id, const std::shared_ptr<WsFeed>& feed) {
    {
        std::lock_guard lock(mutex);
        auto it = ws_feeds.find(id);
        if (it != ws_feeds.end() && it->second == feed) ws_feeds.erase(it);
    }
    feed->end();
}

void p2p_host_forward_ws(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, std::string path,
                         HeaderList headers, std::shared_ptr<ChannelSlot> slot) {
    if (!ws_detail::request_target_ok(path)) {
        (void)p2p_channel_send_json(*context->channel, control_err(id, "WS açılamadı: geçersiz yol"));
        return;
    }
    auto open = ws_detail::ws_open_of(*context, std::move(path), headers);
    open.slot = std::move(slot);
    if (context->target.scheme == "https") {
        ws_detail::ws_forward_tls_start(std::move(context), id, std::move(open));
        return;
    }
    auto task = ws_detail::forward_plain(std::move(context), id, std::move(open));
    boost::asio::co_spawn(boost::asio::make_strand(ctx::spawn_runtime().io()), std::move(task), boost::asio::detached);
}

}  // namespace velorn::core::share
