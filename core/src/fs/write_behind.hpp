#pragma once
// Write-behind for a file written from its start to its end and flushed once when whole: the disk's
// writes of what is written are started a few MiB behind the end, so the closing flush waits only for
// the last of them instead of the whole file.

#include <cstdint>

namespace velorn::core::fs {

inline constexpr std::uint64_t k_write_behind_step = 8ull << 20;

class WriteBehind {
  public:
    explicit WriteBehind(std::uint64_t step = k_write_behind_step) : m_step(step) {}

    // `end`: how far the file `fd` is written. Starting the writes never waits for them; a disk that
    // cannot start them early is left to the closing flush, which reports any error.
    void wrote(int fd, std::uint64_t end);

  private:
    std::uint64_t m_step;
    std::uint64_t m_started = 0;  // the writes of [0, m_started) are under way
};

}  // namespace velorn::core::fs
