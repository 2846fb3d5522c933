#pragma once
// The request bytes (heads and bodies) and WebSocket messages that the "http" channels of every viewer
// of every share hold at once: bounded for the whole process, so that viewers together cannot take what
// each may take alone, and bounded per viewer connection well under that, so that one viewer cannot
// take what the others need.

#include <cstdint>
#include <mutex>

#include "core/src/ctx/async_wait.hpp"

namespace velorn::core::share {

inline constexpr std::uint64_t k_held_bytes_max = 268'435'456;
// One viewer connection's part: room for the largest request body and some WebSocket traffic, a
// quarter of the process's bound.
inline constexpr std::uint64_t k_viewer_held_max = 67'108'864;

class HeldBytes {
  public:
    // Bounded by `max`, and held within `outer` too when there is one (`outer` outlives this).
    explicit HeldBytes(std::uint64_t max = k_held_bytes_max, HeldBytes* outer = nullptr)
        : m_max(max), m_outer(outer) {}
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes();

    enum class Take { Taken, Full, OuterFull };
    // Takes `n` bytes when they fit under this bound and the outer one.
    Take take_bytes(std::uint64_t n);
    bool take(std::uint64_t n) { return take_bytes(n) == Take::Taken; }
    // Gives `n` bytes back and wakes whoever waits for room. Never called under another lock.
    void give(std::uint64_t n);
    // Completes at the next give here or to the outer bound, or at a wake.
    ctx::Pending<void> next_give();
    // Wakes whoever waits for room without giving any: what they wait for may have changed.
    void wake();
    std::uint64_t held() const;

  private:
    const std::uint64_t m_max;
    HeldBytes* const m_outer;
    mutable std::mutex m_mutex;
    std::uint64_t m_held = 0;  // m_mutex
    ctx::WakeSignal m_given;
};

HeldBytes& share_held_bytes();

}  // namespace velorn::core::share
