// The reader of a viewer's "http" channel: messages one at a time, in order; it answers nothing
// itself, the forwards do.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/pump.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/held_bytes.hpp"
#include "core/src/share/live/http_forward.hpp"

namespace velorn::core::share {
namespace {

namespace lr = link::rtc;

// The channel is gone or the viewer stopped: every forward of the channel ends.
void cancel_all(HttpChannelContext& context) {
    std::map<std::uint32_t, std::shared_ptr<WsFeed>> feeds;
    std::uint64_t freed = 0;
    {
        std::lock_guard lock(context.mutex);
        for (auto& [id, token] : context.running) token->store(true);
        context.running.clear();
        for (const auto& [id, request] : context.pending) freed += request.held;
        context.pending.clear();
        feeds.swap(context.ws_feeds);
        context.ended = true;
    }
    context.ended_signal.wake_all();
    context.give_back(freed);
    for (auto& [id, feed] : feeds) feed->end();
}

// Lets a pending request's body go at once; it is answered with an error at its end. Under `mutex`;
// the bytes to give back.
std::uint64_t lose(PendingRequest& request) {
    const std::uint64_t body = request.body.size();
    request.body = {};
    request.held -= std::min(request.held, body);
    request.lost = true;
    return body;
}

// Takes the pending request of `id` out; its bytes go back.
std::optional<PendingRequest> take_pending(HttpChannelContext& context, std::uint32_t id) {
    std::optional<PendingRequest> taken;
    {
        std::lock_guard lock(context.mutex);
        auto it = context.pending.find(id);
        if (it == context.pending.end()) return std::nullopt;
        taken = std::move(it->second);
        context.pending.erase(it);
    }
    context.give_back(taken->held);
    return taken;
}

// What a request's head holds: its texts, and a pair for every header (many empty ones cost memory too).
std::uint64_t head_bytes(const Control& control) {
    std::uint64_t n = control.method.size() + control.path.size();
    for (const auto& [name, value] : control.headers)
        n += sizeof(HeaderList::value_type) + name.size() + value.size();
    return n;
}

std::shared_ptr<WsFeed> feed_of(HttpChannelContext& context, std::uint32_t id) {
    std::lock_guard lock(context.mutex);
    auto it = context.ws_feeds.find(id);
    return it == context.ws_feeds.end() ? nullptr : it->second;
}

void on_control(const std::shared_ptr<HttpChannelContext>& context, Control control) {
    const std::uint32_t id = control.id;
    switch (control.type) {
        case ControlType::Req: {
            (void)take_pending(*context, id);  // a request announced again starts afresh
            const std::uint64_t head = head_bytes(control);
            bool held = false;
            {
                std::lock_guard lock(context->mutex);
                held = context->pending.size() + context->forwards < k_channel_requests_max &&
                       context->hold(head) == HeldBytes::Take::Taken;
                if (held)
                    context->pending[id] = PendingRequest{std::move(control.method), std::move(control.path),
                                                          std::move(control.headers), {}, head, false,
                                                          context->clock->now()};
            }
            if (!held) (void)p2p_channel_send_json(*context->channel, control_err(id, "Çok fazla istek"));
            return;
        }
        case ControlType::End: {
            PendingRequest request;
            auto token = std::make_shared<std::atomic<bool>>(false);
            {
                std::lock_guard lock(context->mutex);
                auto it = context->pending.find(id);
                if (it == context->pending.end()) return;
                request = std::move(it->second);
                context->pending.erase(it);
                if (!request.lost) {
                    context->running[id] = token;  // an earlier forward of the id runs on unaborted
                    ++context->forwards;
                    ++context->viewer->http_forwards;
                }
            }
            if (request.lost) {
                context->give_back(request.held);
                (void)p2p_channel_send_json(*context->channel, control_err(id, "İstek gövdesi tutulamadı"));
                return;
            }
            auto task = p2p_host_forward_http(context, id, std::move(request), token);
            ctx::core_spawn(std::move(task));
            return;
        }
        case ControlType::Cancel: {
            {
                std::lock_guard lock(context->mutex);
                if (auto it = context->running.find(id); it != context->running.end()) {
                    it->second->store(true);
                    context->running.erase(it);
                }
            }
            (void)take_pending(*context, id);
            return;
        }
        case ControlType::Ws: {
            auto slot = ChannelSlot::take(context->viewer, &ViewerChannels::ws_forwards, k_ws_forwards_max);
            if (!slot) {
                (void)p2p_channel_send_json(*context->channel, control_err(id, "Çok fazla WebSocket"));
                return;
            }
            p2p_host_forward_ws(context, id, std::move(control.path), std::move(control.headers), std::move(slot));
            return;
        }
        default:
            return;  // "ws-close" is fed in order by the reader; the rest only the sharer sends
    }
}

// Appends a body piece when its request is pending and within its limit; a piece past the limit loses
// its request. Without room (the viewer's or the process's) it waits for some to be given back, at most
// k_room_wait and, when the viewer's own room is short, only while forwards of the viewer still hold
// bytes to give back; a piece that finds none loses its request.
boost::asio::awaitable<void> on_body(std::shared_ptr<HttpChannelContext> context, std::uint32_t id,
                                     std::span<const std::uint8_t> piece) {
    const Clock& clock = *context->clock;
    const auto deadline = clock.now() + k_room_wait;
    const auto lose_pending = [&] {
        std::uint64_t freed = 0;
        {
            std::lock_guard lock(context->mutex);
            if (auto it = context->pending.find(id); it != context->pending.end()) freed = lose(it->second);
        }
        context->give_back(freed);
    };
    for (;;) {
        auto given = context->budget->next_give();
        {
            std::lock_guard lock(context->mutex);
            auto it = context->pending.find(id);
            if (it == context->pending.end() || it->second.lost) co_return;
            it->second.moved = clock.now();
            if (it->second.body.size() + piece.size() > k_request_body_max) break;
            const auto taken = context->hold(piece.size());
            if (taken == HeldBytes::Take::Taken) {
                it->second.body.insert(it->second.body.end(), piece.begin(), piece.end());
                it->second.held += piece.size();
                co_return;
            }
            // nothing will give room
            if (taken == HeldBytes::Take::Full && context->viewer->http_forwards.load() == 0) break;
            context->reader_waiting = true;
        }
        const bool given_in_time = co_await ctx::wait_until(std::move(given), clock, deadline);
        context->reader_wait(false);
        if (!given_in_time) break;
    }
    lose_pending();
}

// Requests whose bodies stopped moving are given up, answered with an error, until the channel ends.
boost::asio::awaitable<void> stall_look(std::weak_ptr<HttpChannelContext> weak) {
    for (;;) {
        auto context = weak.lock();
        if (!context) co_return;
        auto ended = context->ended_signal.wait();
        std::vector<std::uint32_t> stalled;
        std::uint64_t freed = 0;
        const Clock& clock = *context->clock;
        const auto now = clock.now();
        {
            std::lock_guard lock(context->mutex);
            if (context->ended) co_return;
            for (auto it = context->pending.begin(); !context->reader_waiting && it != context->pending.end();) {
                if (now - it->second.moved < k_body_stall) {
                    ++it;
                    continue;
                }
                stalled.push_back(it->first);
                freed += it->second.held;
                it = context->pending.erase(it);
            }
        }
        context->give_back(freed);
        for (const std::uint32_t id : stalled)
            (void)p2p_channel_send_json(*context->channel, control_err(id, "İstek gövdesi tutulamadı"));
        context.reset();
        if (co_await ctx::wait_until(std::move(ended), clock, now + k_stall_look)) co_return;
    }
}

boost::asio::awaitable<void> http_channel_task(std::shared_ptr<HttpChannelContext> context,
                                               std::shared_ptr<ChannelPump> pump, std::shared_ptr<ChannelSlot> slot) {
    const StopWatch watch(context->stop, [weak = std::weak_ptr<HttpChannelContext>(context)] {
        if (auto c = weak.lock()) {
            cancel_all(*c);
            c->channel->close();
        }
    });
    for (;;) {
        auto message = co_await pump->next(*context->channel);
        if (!message) break;
        if (message->text) {
            std::string_view text(reinterpret_cast<const char*>(message->data.data()), message->data.size());
            auto control = read_control(text);
            if (!control) continue;
            if (control->type == ControlType::WsClose) {
                // After the viewer's messages already fed; the site's close is answered by the forward.
                if (auto feed = feed_of(*context, control->id)) {
                    WsFeedMessage close{WsFeedMessage::Kind::Close, {}};
                    co_await feed->put(std::move(close));
                }
                continue;
            }
            on_control(context, std::move(*control));
            continue;
        }
        auto frame = read_frame(message->data);
        if (!frame) continue;
        if (frame->kind == FrameKind::Body) {
            co_await on_body(context, frame->id, frame->payload);
            continue;
        }
        // A WebSocket message of the viewer; the reader waits while the site is slow to take them,
        // and for the process's room at most k_room_wait: without it the WebSocket closes toward the
        // site (and so toward the viewer) rather than go on without the message.
        auto feed = feed_of(*context, frame->id);
        if (!feed) continue;  // not open (yet), or its writer ended
        WsFeedMessage item;
        if (frame->kind == FrameKind::WsText) {
            item.kind = WsFeedMessage::Kind::Text;
            item.data = p2p_utf8_lossy(frame->payload);
        } else {
            item.data.assign(frame->payload.begin(), frame->payload.end());
        }
        const auto room_deadline = context->clock->now() + k_room_wait;
        context->reader_wait(true);
        const auto put = co_await feed->put_counted(item, room_deadline);
        context->reader_wait(false);
        if (put == WsFeed::Put::Full) {
            WsFeedMessage close{WsFeedMessage::Kind::Close, {}};
            co_await feed->put(std::move(close));
        }
    }
    cancel_all(*context);  // the channel is gone: every forward of it ends
    slot->release();
}

}  // namespace

lr::ChannelEvents p2p_host_http_setup(std::shared_ptr<ViewerChannels> viewer, std::shared_ptr<lr::DataChannel> channel) {
    auto slot = ChannelSlot::take(viewer, &ViewerChannels::http_channels, k_http_channels_max);
    if (!slot) {
        channel->close();
        return {};
    }
    const ShareSettings& target = viewer->target;
    net::HttpClientOptions options;
    // The site's name is answered with the checked address: nothing is looked up again.
    const bool v6 = target.address.find(':') != std::string::npos;
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    options.resolve.push_back(host + ":" + std::to_string(target.port) + ":" +
                              (v6 ? "[" + target.address + "]" : target.address));
    options.verify_tls = false;  // a site of the local network, often with a certificate of its own
    auto client = net::make_http_client(std::move(options));
    if (!client) return {};  // the channel stays open and unanswered

    auto context = std::make_shared<HttpChannelContext>();
    context->target = target;
    context->clock = viewer->clock;
    context->budget = viewer->held;
    context->channel = channel;
    context->client = std::move(*client);
    context->stop = viewer->stop;
    context->viewer = viewer;
    auto pump = std::make_shared<ChannelPump>();
    lr::ChannelEvents events = pump->events();
    events.on_close = [pump_close = std::move(events.on_close), slot](std::optional<Error> error) {
        slot->release();
        pump_close(std::move(error));
    };
    auto look = stall_look(context);
    ctx::core_spawn(std::move(look));
    auto task = http_channel_task(std::move(context), std::move(pump), std::move(slot));
    ctx::core_spawn(std::move(task));
    return events;
}

}  // namespace velorn::core::share
