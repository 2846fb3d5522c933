#pragma once
// What the DTLS server's SCTP socket may send before it has heard from its peer.
//
// The DTLS server ends its handshake one flight before the client: it has the client's Finished, and
// its own Finished is still on the way (and may be lost and sent again, a second or more later). The
// server's SCTP socket starts at once; what it sends meanwhile reaches a client still in its
// handshake, whose DTLS library keeps such records and hands them over once the handshake ends. The
// stack's reader takes a second record waiting behind the first for a truncated read and fails the
// whole DTLS transport. So until the peer's SCTP is heard from (the client's, which starts only once
// its handshake ended), the server sends its first packet (its INIT) and holds back the rest (the
// INIT sent again), as if the line had lost them; the client's own INIT meets it. A peer that never
// opens its side (it waits for the INIT) gets the INIT again once `k_unheard_limit` has passed.

#include <chrono>

namespace velorn::core::link::rtc {

class UnheardPeerGate {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds k_unheard_limit{10};

    // Whether a packet may go now. `dtls_server` says whether this end is the DTLS server; the first
    // packet decides for good whether the gate holds at all (later calls do not read it).
    bool may_send(bool dtls_server, Clock::time_point now);
    // The first packet went, or the peer was heard: `dtls_server` is no longer read.
    bool decided() const { return m_first_sent || m_heard; }
    // A packet of the peer arrived: everything goes from now on.
    void heard() { m_heard = true; }

  private:
    bool m_heard = false;
    bool m_first_sent = false;
    bool m_holds = false;
    Clock::time_point m_first_at{};
};

}  // namespace velorn::core::link::rtc
