// What the DTLS server's SCTP socket sends before it hears from its peer: its first packet, then
// nothing until the peer is heard or the limit passed; the client's socket is never held.

#include <gtest/gtest.h>

#include "core/src/link/rtc/sctp_unheard_gate.hpp"

namespace sctp_unheard_gate_test {

using velorn::core::link::rtc::UnheardPeerGate;
using namespace std::chrono_literals;

TEST(UnheardPeerGate, TheServerSendsItsFirstPacketAndHoldsTheRestUntilItHearsThePeer) {
    const auto t0 = UnheardPeerGate::Clock::time_point{} + 1h;
    UnheardPeerGate gate;
    EXPECT_FALSE(gate.decided());
    EXPECT_TRUE(gate.may_send(true, t0)) << "the INIT";
    EXPECT_TRUE(gate.decided());
    // The INIT sent again, 1 s and 3 s later, while the client may still be in its handshake.
    EXPECT_FALSE(gate.may_send(true, t0 + 1s));
    EXPECT_FALSE(gate.may_send(true, t0 + 3s));
    EXPECT_FALSE(gate.may_send(true, t0 + UnheardPeerGate::k_unheard_limit - 1ms));
    gate.heard();
    EXPECT_TRUE(gate.may_send(true, t0 + UnheardPeerGate::k_unheard_limit - 1ms)) << "the answer to the peer";
    EXPECT_TRUE(gate.may_send(true, t0 + 1h));
}

TEST(UnheardPeerGate, APeerThatNeverSpeaksFirstGetsTheInitAgainAfterTheLimit) {
    const auto t0 = UnheardPeerGate::Clock::time_point{} + 1h;
    UnheardPeerGate gate;
    EXPECT_TRUE(gate.may_send(true, t0));
    EXPECT_FALSE(gate.may_send(true, t0 + 7s));
    EXPECT_TRUE(gate.may_send(true, t0 + UnheardPeerGate::k_unheard_limit));
    EXPECT_TRUE(gate.may_send(true, t0 + UnheardPeerGate::k_unheard_limit + 1s));
}

TEST(UnheardPeerGate, TheClientIsNeverHeldAndTheFirstPacketDecides) {
    const auto t0 = UnheardPeerGate::Clock::time_point{} + 1h;
    UnheardPeerGate client;
    EXPECT_TRUE(client.may_send(false, t0));
    // Its role is read once: what a later call says changes nothing.
    EXPECT_TRUE(client.may_send(true, t0 + 1s));
    EXPECT_TRUE(client.may_send(true, t0 + 3s));
    UnheardPeerGate heard_first;
    heard_first.heard();
    EXPECT_TRUE(heard_first.decided());
    EXPECT_TRUE(heard_first.may_send(true, t0));
    EXPECT_TRUE(heard_first.may_send(true, t0 + 1ms));
}

}  // namespace sctp_unheard_gate_test
