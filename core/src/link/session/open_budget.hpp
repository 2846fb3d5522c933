#pragma once
// Bounds on the peer's open requests within one session: how many are being answered at once, and
// how many refusals the peer may draw (a burst, refilled over time) before it counts as a flood.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace velorn::core::link::session {

class OpenBudget {
  public:
    // Open requests answered side by side; more are refused "busy" at once.
    static constexpr std::uint32_t k_in_flight_max = 32;
    // Refusals the peer may draw at once, and the time that gives one back.
    static constexpr std::uint32_t k_refusal_burst = 64;
    static constexpr std::chrono::milliseconds k_refusal_refill{500};

    // Takes a place for one request; false when all are taken.
    bool enter();
    void leave();

    // Counts one refusal sent to the peer: false once the peer has drawn past its budget (the first
    // such call only; later ones and `flooded` stay true from then on).
    bool note_refusal(std::chrono::steady_clock::time_point now);
    bool flooded() const { return m_flooded.load(); }

  private:
    std::atomic<std::uint32_t> m_in_flight{0};
    std::atomic<bool> m_flooded{false};
    std::mutex m_mutex;
    double m_tokens = k_refusal_burst;
    std::chrono::steady_clock::time_point m_refilled{};
};

// The peer's failure reports shown on this side: a burst, refilled over time; past it they are
// dropped, so a peer that keeps sending them floods neither the page nor the log.
class ReportBudget {
  public:
    static constexpr std::uint32_t k_burst = 16;
    static constexpr std::chrono::milliseconds k_refill{1000};
    enum class Taken { Yes, Dropped, FirstDropped };

    // One report at `now`: taken, or dropped (FirstDropped for the first drop since one was taken).
    Taken take(std::chrono::steady_clock::time_point now);

  private:
    std::mutex m_mutex;
    double m_tokens = k_burst;
    std::chrono::steady_clock::time_point m_refilled{};
    bool m_dropping = false;
};

}  // namespace velorn::core::link::session
