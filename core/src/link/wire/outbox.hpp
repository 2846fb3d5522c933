#pragma once
// The wire session's outgoing queues, drained by its one writer in a fixed order: control first,
// then audio, then video. Control is bounded by bytes (a push beyond the bound fails "buffer_full";
// senders read `control_bytes` to back off first), audio by 100 messages and video by 8 (a full media
// queue drops the message).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/ctx/pending.hpp"

namespace velorn::core::link::wire {

using Bytes = std::vector<std::uint8_t>;

enum class Lane : std::uint8_t { Control = 0, Audio = 1, Video = 2 };
enum class Pushed : std::uint8_t { Queued, Full, Closed };

inline constexpr std::size_t k_control_limit = 16 * 1024 * 1024;
inline constexpr std::size_t k_audio_limit = 100;
inline constexpr std::size_t k_video_limit = 8;

class WireOutbox {
  public:
    Pushed push(Lane lane, Bytes message);
    // The next message in lane order, or none once closed and drained (or dropped).
    boost::asio::awaitable<std::optional<Bytes>> pop();
    // No more pushes; what is queued is still drained.
    void close();
    // Closed and everything still queued dropped.
    void drop();
    std::size_t control_bytes() const;

  private:
    mutable std::mutex m_mutex;
    std::deque<Bytes> m_lanes[3];
    std::size_t m_control_bytes = 0;
    bool m_closed = false;
    std::optional<ctx::Completer<void>> m_waiter;
};

}  // namespace velorn::core::link::wire
