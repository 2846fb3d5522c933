#pragma once
// The loss of a sending track's line before recovery, from the sender's own counts. The peer asks
// again for every packet that did not come (NACK) and gets it again, so the receiver's own report,
// taken after the retransmissions arrived, hardly sees a lossy line; the sender does: over a window,
// the packets it sent again are the share of all it sent (the retransmissions counted, which are lost
// as often) that the line lost. A window closes at 100 packets, or after 5 s with at least 20; a
// window that sends fewer says nothing about the line, and reads as no loss rather than keep a
// figure from traffic long gone.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velorn::core::link::rtc {

class SendLoss {
  public:
    static constexpr std::uint64_t k_window_packets = 100;
    static constexpr std::uint64_t k_least_packets = 20;
    static constexpr std::chrono::seconds k_window_time{5};

    // One reading of the track's totals (packets sent, retransmissions among them): the loss in
    // thousandths when it closed a window, else none. Totals that go back (a new stream) start over.
    std::optional<std::uint16_t> update(std::uint64_t sent, std::uint64_t retransmitted,
                                        std::chrono::steady_clock::time_point now);

  private:
    bool m_started = false;
    std::uint64_t m_sent = 0, m_retransmitted = 0;  // the totals at the window's start
    std::chrono::steady_clock::time_point m_since{};
};

}  // namespace velorn::core::link::rtc
