#pragma once
// The "http" data channel of a share of kind http: its reader collects the requests the viewer
// announces with their bodies and starts one forward per request when its "end" arrives; each
// forward asks the site (pinned to the checked address, redirects not followed, 60 s at most) and
// streams "res", body frames and "end" back, or "err". "cancel" ends a forward without another word
// for its id; the viewer's stop signal or the channel's end ends every forward of the channel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/net/http.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/share/http_channel.hpp"
#include "core/src/share/live/held_bytes.hpp"
#include "core/src/share/live/registry.hpp"
#include "core/src/share/live/ws/feed.hpp"
#include "core/src/share/share_settings.hpp"

namespace velorn::core::share {

// Body bytes the sharing side keeps of one request; pieces past it are dropped.
inline constexpr std::uint64_t k_request_body_max = 52'428'800;
// Request bytes, heads and bodies, are held within the viewer's bound and the process's (held_bytes.hpp);
// the reader waits for room while forwards that will give some back are running, at most k_room_wait.
inline constexpr std::chrono::seconds k_room_wait{60};
// A request still being announced whose body got no piece for this long is given up and its bytes go
// back: a viewer cannot keep room with bodies it never ends. Looked for every k_stall_look.
inline constexpr std::chrono::seconds k_body_stall{60};
inline constexpr std::chrono::seconds k_stall_look{5};
// Requests one channel holds at once, announced or forwarded; a "req" past it fails at once.
inline constexpr std::size_t k_channel_requests_max = 128;

struct ViewerChannels;
template <class Owner>
class CountedSlot;
using ChannelSlot = CountedSlot<ViewerChannels>;

struct PendingRequest {
    std::string method;
    std::string path;
    HeaderList headers;
    std::vector<std::uint8_t> body;
    std::uint64_t held = 0;  // bytes of the head and body counted for it
    // A body piece found no room or went past k_request_body_max: the body is let go at once, and
    // the request is answered with an error at its end, never sent cut short.
    bool lost = false;
    std::chrono::steady_clock::time_point moved;  // on the channel's clock: its "req" or last piece
};

struct HttpChannelContext {
    ShareSettings target;
    const Clock* clock = &SystemClock::instance();
    std::shared_ptr<HeldBytes> budget;  // the viewer's, within the process's
    std::shared_ptr<link::rtc::DataChannel> channel;
    std::unique_ptr<net::HttpClient> client;

    std::mutex mutex;
    std::map<std::uint32_t, PendingRequest> pending;     // mutex
    std::map<std::uint32_t, net::CancelToken> running;  // mutex
    std::size_t forwards = 0;                            // mutex; running, an id used again included
    // mutex; request bytes of pending and running requests, counted in `budget` too
    std::uint64_t held = 0;
    bool ended = false;  // mutex; every forward ended: the look for stalled bodies ends too
    // mutex; the reader waits for room: no other body piece is read meanwhile, so none is stalled
    bool reader_waiting = false;
    ctx::WakeSignal ended_signal;
    std::map<std::uint32_t, std::shared_ptr<WsFeed>> ws_feeds;  // mutex; open WebSockets
    std::shared_ptr<StopSignal> stop;                            // the viewer's
    std::shared_ptr<ViewerChannels> viewer;                      // what the viewer's channels share

    // Takes the feed of `id` out when it is still `feed`, and ends it.
    void drop_feed(std::uint32_t id, const std::shared_ptr<WsFeed>& feed);

    HttpChannelContext() = default;
    HttpChannelContext(const HttpChannelContext&) = delete;
    HttpChannelContext& operator=(const HttpChannelContext&) = delete;
    ~HttpChannelContext();

    // Counts `n` more bytes when the viewer and the process have room. Under `mutex`.
    HeldBytes::Take hold(std::uint64_t n);
    // The reader starts or ends a wait for room; at its end every pending body counts as moved.
    void reader_wait(bool waiting);
    // Bytes left the channel's keeping. Not under `mutex`.
    void give_back(std::uint64_t bytes);
    // A forward of `id` ended; `id` no longer runs when `token` is still its entry.
    void finished(std::uint32_t id, const net::CancelToken& token);
};

// One request to the site, answered on the channel.
boost::asio::awaitable<void> p2p_host_forward_http(std::shared_ptr<HttpChannelContext> context, std::uint32_t id,
                                                   PendingRequest request, net::CancelToken token);

// A WebSocket to the site for the viewer's "ws" of `id`, relayed both ways until either side closes;
// `slot` is held until then. A path that is not one request target of visible ASCII fails. Runs on a
// strand of its own.
void p2p_host_forward_ws(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, std::string path,
                         HeaderList headers, std::shared_ptr<ChannelSlot> slot);

// The "h" of "res": hop-by-hop names left out (but content-length kept when the answer had no
// transfer-encoding), values with bytes outside tab and 0x20..0x7e emptied, a "location" on the
// target's own origin made relative.
HeaderList p2p_response_header_list(const ShareSettings& target, const net::Headers& headers);

// Whether `name` is a hop-by-hop header name (ASCII case ignored).
bool p2p_hop_by_hop(std::string_view name);

}  // namespace velorn::core::share
