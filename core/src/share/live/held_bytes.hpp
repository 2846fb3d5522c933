#pragma once
// The request bytes (heads and bodies) that the "http" channels of every viewer of every share hold at
// once: bounded for the whole process, so that viewers together cannot take what each may take alone.

#include <cstdint>
#include <mutex>

#include "core/src/ctx/async_wait.hpp"

namespace velorn::core::share {

inline constexpr std::uint64_t k_held_bytes_max = 268'435'456;

class HeldBytes {
  public:
    // Takes `n` bytes when they fit under the bound.
    bool take(std::uint64_t n);
    // Gives `n` bytes back and wakes whoever waits for room. Never called under another lock.
    void give(std::uint64_t n);
    // Completes at the next give.
    ctx::Pending<void> next_give();
    std::uint64_t held() const;

  private:
    mutable std::mutex m_mutex;
    std::uint64_t m_held = 0;  // m_mutex
    ctx::WakeSignal m_given;
};

HeldBytes& share_held_bytes();

}  // namespace velorn::core::share
