#pragma once
// Reading a viewer's data channel one message at a time, in order, by pulling: what arrives while the
// reader is busy waits in the channel (up to its receive limit), so a slow target holds the viewer
// back instead of filling memory.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/rtc/data_channel.hpp"

namespace velorn::core::share {

class ChannelPump : public std::enable_shared_from_this<ChannelPump> {
  public:
    // The events to run the channel with: they only wake the reader.
    link::rtc::ChannelEvents events();
    // The next message; nullopt once the channel closed and nothing is left.
    boost::asio::awaitable<std::optional<link::rtc::DataChannel::Message>> next(link::rtc::DataChannel& channel);
    bool closed() const { return m_closed.load(); }
    // The stack closed the channel because of a failure (its receive limit, an error of the line).
    bool failed() const { return m_failed.load(); }

  private:
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_failed{false};
    ctx::WakeSignal m_wake;
};

}  // namespace velorn::core::share
