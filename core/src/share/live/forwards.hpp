#pragma once
// The data channels a viewer opens, dispatched by the share's kind and the channel's label to the
// forwards: "tcp" (one TCP connection to the target per channel, at most k_tcp_channels_max per
// viewer), "udp" (one flow per viewer connection), "http" (requests and WebSockets to the site), and
// "ctl" left open and unread on a tcp share. Everything else is closed. Every forward ends, and the
// target sees its connection end, as soon as the viewer's stop signal is raised.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/share/live/counted_slot.hpp"
#include "core/src/share/live/held_bytes.hpp"
#include "core/src/share/live/registry.hpp"
#include "core/src/share/share_settings.hpp"

namespace velorn::core::share {

inline constexpr unsigned k_tcp_channels_max = 16;
// "ctl" channels a tcp viewer connection keeps open (the viewing side opens one).
inline constexpr unsigned k_ctl_channels_max = 2;
// "http" channels open at once per viewer connection (the viewing side opens one).
inline constexpr unsigned k_http_channels_max = 2;
// WebSocket forwards, opening or open, per viewer connection: each holds a connection to the target,
// and one may outlive the channel that asked for it until the target next sends.
inline constexpr unsigned k_ws_forwards_max = 64;

// What the channels of one viewer connection share.
struct ViewerChannels {
    ShareSettings target;
    std::shared_ptr<StopSignal> stop;
    const Clock* clock = &SystemClock::instance();  // the room and stall limits of its "http" channels
    // What its "http" channels and WebSocket forwards hold, within the process's bound.
    std::shared_ptr<HeldBytes> held = std::make_shared<HeldBytes>(k_viewer_held_max, &share_held_bytes());
    std::atomic<unsigned> tcp_channels{0};
    std::atomic<unsigned> http_channels{0};
    std::atomic<unsigned> ws_forwards{0};
    // Requests of its "http" channels being forwarded that still hold their bytes: those will give
    // room back; one whose answer streams holds none.
    std::atomic<unsigned> http_forwards{0};
    std::atomic<bool> udp_taken{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<link::rtc::DataChannel>> kept;  // mutex; "ctl" channels, open and unread
};

// The handler of the data channels of one viewer connection; its limits in time run on `clock`.
std::function<link::rtc::ChannelEvents(std::shared_ptr<link::rtc::DataChannel>)> p2p_host_channels(
    const ShareSettings& target, std::shared_ptr<StopSignal> stop, const Clock& clock = SystemClock::instance());

// A place of one of ViewerChannels' counters.
using ChannelSlot = CountedSlot<ViewerChannels>;

link::rtc::ChannelEvents p2p_host_http_setup(std::shared_ptr<ViewerChannels> viewer,
                                             std::shared_ptr<link::rtc::DataChannel> channel);
link::rtc::ChannelEvents p2p_host_tcp_setup(std::shared_ptr<ViewerChannels> viewer,
                                            std::shared_ptr<link::rtc::DataChannel> channel);
link::rtc::ChannelEvents p2p_host_udp_setup(std::shared_ptr<ViewerChannels> viewer,
                                            std::shared_ptr<link::rtc::DataChannel> channel);

// Runs an action when the viewer's stop signal is raised, while it is held.
class StopWatch {
  public:
    StopWatch(std::shared_ptr<StopSignal> stop, std::function<void()> on_stop);
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    ~StopWatch();

  private:
    std::shared_ptr<StopSignal> m_stop;
    std::uint64_t m_id = 0;
};

}  // namespace velorn::core::share
