// The viewing side's reader of the "http" channel: answer heads, body pieces, failures and WebSocket
// messages from the sharer go to the request or WebSocket they name; what names nothing, or is
// malformed, is dropped. The connection watchdog lives here too.

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/view/parts.hpp"

namespace velorn::core::share {
namespace {

namespace lr = link::rtc;

// While a browser is slow to take an answer or a WebSocket's messages, the reader waits, and the
// sharer's later messages wait unread in the channel, which every request of the view shares. The
// stack cannot hold the sharer back, and a channel with too much unread is closed: so past this
// much unread, the stalled request is given up instead of the view.
constexpr std::uint64_t k_unread_give_up = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds k_stalled_look{100};

// Queues `item` for the browser, waiting for room while the channel can hold what arrives meanwhile;
// false when the feed ended or the request had to be given up.
boost::asio::awaitable<bool> put_or_give_up(P2pView& view, WsFeed& feed, WsFeedMessage item) {
    for (;;) {
        const auto outcome = co_await feed.put_until(item, std::chrono::steady_clock::now() + k_stalled_look);
        if (outcome != WsFeed::Put::Full) co_return outcome == WsFeed::Put::Queued;
        auto channel = view.main_channel();
        if (!channel || channel->received_amount() >= k_unread_give_up) co_return false;
    }
}

// Close codes a WebSocket close frame may carry; anything else closes with 1000.
std::uint16_t sendable_close_code(std::uint16_t code) {
    const bool ok =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
    return ok ? code : 1000;
}

void deliver_head(P2pView& view, std::uint32_t id, HeadOrError head) {
    std::lock_guard lock(view.pending_mutex);
    auto it = view.pending.find(id);
    if (it == view.pending.end() || !it->second.head) return;
    auto completer = std::move(*it->second.head);
    it->second.head.reset();
    completer.set(std::move(head));
}

boost::asio::awaitable<void> on_control(std::shared_ptr<P2pView> view, Control control) {
    const std::uint32_t id = control.id;
    switch (control.type) {
        case ControlType::Res:
        case ControlType::WsOk:
            deliver_head(*view, id, AnswerHead{control.status, std::move(control.headers)});
            co_return;
        case ControlType::End: {
            // An end before the head fails the request at once; after it, the body is complete.
            deliver_head(*view, id, std::string("end"));
            if (auto body = view->body_of(id)) {
                WsFeedMessage complete{WsFeedMessage::Kind::Close, {}};
                co_await body->put(std::move(complete));
            }
            view->drop_pending(id);
            co_return;
        }
        case ControlType::Err: {
            std::optional<PendingAnswer> entry;
            {
                std::lock_guard lock(view->pending_mutex);
                auto it = view->pending.find(id);
                if (it == view->pending.end()) co_return;
                entry = std::move(it->second);
                view->pending.erase(it);
            }
            if (entry->head) {
                entry->head->set(control.message);
            } else {
                WsFeedMessage failure{
                    WsFeedMessage::Kind::Error,
                    std::vector<std::uint8_t>(control.message.begin(), control.message.end())};
                co_await entry->body->put(std::move(failure));
            }
            entry->body->end();
            co_return;
        }
        case ControlType::WsClose: {
            std::shared_ptr<WsFeed> feed;
            {
                std::lock_guard lock(view->sockets_mutex);
                auto it = view->sockets.find(id);
                if (it != view->sockets.end()) {
                    feed = std::move(it->second);
                    view->sockets.erase(it);
                }
            }
            if (feed) {
                const std::uint16_t code = sendable_close_code(control.close_code);
                WsFeedMessage close{
                    WsFeedMessage::Kind::Close,
                    {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)}};
                co_await feed->put(std::move(close));
                feed->end();
            }
            view->drop_pending(id);
            co_return;
        }
        default:
            co_return;  // what only the viewing side sends
    }
}

}  // namespace

boost::asio::awaitable<void> p2p_view_channel_message(std::weak_ptr<P2pView> weak,
                                                      lr::DataChannel::Message message) {
    auto view = weak.lock();
    if (!view) co_return;
    if (message.text) {
        std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
        auto control = read_control(text);
        if (control) co_await on_control(std::move(view), std::move(*control));
        co_return;
    }
    auto frame = read_frame(message.data);
    if (!frame) co_return;
    if (frame->kind == FrameKind::Body) {
        auto body = view->body_of(frame->id);
        if (!body) co_return;
        WsFeedMessage piece{WsFeedMessage::Kind::Binary, {frame->payload.begin(), frame->payload.end()}};
        if (co_await put_or_give_up(*view, *body, std::move(piece))) co_return;
        // Given up: the browser's answer ends cut short, the sharer stops sending it.
        view->drop_pending(frame->id);
        if (auto channel = view->main_channel())
            (void)p2p_channel_send_json(*channel, control_plain(ControlType::Cancel, frame->id));
        co_return;
    }
    auto socket = view->socket_of(frame->id);
    if (!socket) co_return;
    WsFeedMessage item;
    if (frame->kind == FrameKind::WsText) {
        item.kind = WsFeedMessage::Kind::Text;
        item.data = p2p_utf8_lossy(frame->payload);
    } else {
        item.data.assign(frame->payload.begin(), frame->payload.end());
    }
    if (co_await put_or_give_up(*view, *socket, std::move(item))) co_return;
    // Given up: the browser's WebSocket closes, the sharer closes the site's.
    {
        std::lock_guard lock(view->sockets_mutex);
        view->sockets.erase(frame->id);
    }
    socket->end();
    view->drop_pending(frame->id);
    if (auto channel = view->main_channel())
        (void)p2p_channel_send_json(*channel, control_ws_close(frame->id));
}

boost::asio::awaitable<void> p2p_view_channel_reader(std::weak_ptr<P2pView> weak,
                                                     std::shared_ptr<lr::DataChannel> channel,
                                                     std::shared_ptr<ChannelPump> pump,
                                                     std::weak_ptr<const ViewEnv> weak_env) {
    for (;;) {
        auto message = co_await pump->next(*channel);
        if (!message) break;
        if (weak.expired()) co_return;
        co_await p2p_view_channel_message(weak, std::move(*message));
    }
    // Without its channel the view cannot answer anything: it ends, and answers in flight fail.
    auto view = weak.lock();
    auto env = weak_env.lock();
    if (!view || !env || !env->close) co_return;
    auto close = env->close;  // holds its service weakly
    env.reset();
    std::string code = view->code;
    std::string reason = "Bağlantı kesildi";
    std::optional<std::string> session = view->session;
    view.reset();
    co_await close(std::move(code), std::move(reason), std::move(session));
}

boost::asio::awaitable<void> p2p_view_watchdog(std::weak_ptr<P2pView> weak,
                                               std::weak_ptr<const ViewEnv> weak_env,
                                               std::chrono::steady_clock::time_point deadline) {
    const Clock* clock = nullptr;
    auto closed = std::make_shared<ctx::Completer<void>>();
    auto ended_pending = closed->pending();  // taken before raise() can set the answer on another thread
    std::shared_ptr<StopSignal> stop;
    std::uint64_t stop_id = 0;
    {
        auto view = weak.lock();
        auto env = weak_env.lock();
        if (!view || !env) co_return;
        clock = env->hooks.clock;
        stop = view->stop;
        // The view's end ends the wait; raise() runs each action once, so the answer is set once.
        stop_id = stop->on_raise([closed] { closed->set(); });
    }
    const bool ended = co_await ctx::wait_until(std::move(ended_pending), *clock, deadline);
    stop->forget(stop_id);
    if (ended) co_return;
    auto view = weak.lock();
    auto env = weak_env.lock();
    if (!view || view->is_closed.load() || !env) co_return;
    if (view->peer && view->peer->state() == lr::ConnState::Connected) co_return;
    auto event = view_state_event(view->code, "timeout");
    event["error"] = "Doğrudan bağlantı kurulamadı (ağ engelliyor).";
    env->emit_state(event);
}

boost::asio::awaitable<bool> p2p_wait_raised(std::shared_ptr<StopSignal> wanted,
                                             std::shared_ptr<StopSignal> stop,
                                             std::chrono::milliseconds limit) {
    auto either = std::make_shared<ctx::Completer<void>>();
    auto done = either->pending();
    auto mutex = std::make_shared<std::mutex>();
    auto raise = [either, mutex] {
        std::lock_guard lock(*mutex);
        either->set();
    };
    const std::uint64_t wanted_id = wanted->on_raise(raise);
    const std::uint64_t stop_id = stop->on_raise(raise);
    co_await ctx::wait_until(std::move(done), std::chrono::steady_clock::now() + limit);
    wanted->forget(wanted_id);
    stop->forget(stop_id);
    co_return wanted->raised() && !stop->raised();
}

nlohmann::ordered_json view_state_event(const std::string& code, std::string_view state) {
    nlohmann::ordered_json event;
    event["code"] = code;
    event["role"] = "viewer";
    event["state"] = state;
    return event;
}

void ViewEnv::emit_state(const nlohmann::ordered_json& event) const {
    if (hooks.emit_state) hooks.emit_state(event);
}

}  // namespace velorn::core::share
