#pragma once
// When a received video track has stalled: its pictures keep ending on the line (RTP packets with the
// marker bit) while the stack hands none of them over. On a lossy line the stack gives up on a packet
// its retransmission requests did not bring, and every picture after it then waits for a key frame,
// which the stack itself asks for only after 3 s without a decodable picture. Asked here instead as
// soon as two pictures ended on the line more than `k_stall` after the last one handed over (longer
// than a retransmission or two takes on a slow line); again at most every `k_again` while none comes.
// A still screen sends nothing for a while, so it never counts as stalled.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velorn::core::link::rtc {

class ReceiveStall {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds k_stall{500};
    static constexpr std::chrono::milliseconds k_again{1000};

    // The stack handed a picture over.
    void delivered(Clock::time_point now);
    // A picture ended on the line; true when a key frame is to be asked for now.
    bool line_picture(Clock::time_point now);

  private:
    std::optional<Clock::time_point> m_delivered;
    std::uint32_t m_waiting = 0;  // pictures ended on the line since, more than k_stall after it
    std::optional<Clock::time_point> m_asked;
};

}  // namespace velorn::core::link::rtc
