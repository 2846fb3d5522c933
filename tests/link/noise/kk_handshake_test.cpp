// KK handshakes between our two roles: what succeeds and what each side refuses.

#include <gtest/gtest.h>

#include "core/src/link/noise/kk.hpp"
#include "tests/link/noise/noise_test_util.hpp"

namespace velorn::core::link::noise {
namespace {

using test::bytes_of;
using test::KkKeys;

struct KkPair {
    HandshakeState initiator;
    HandshakeState responder;
};

KkPair kk_pair(const KkKeys& keys, const std::vector<std::uint8_t>& responder_prologue,
               const PublicKey& responder_pin_of_initiator, const PublicKey& initiator_pin_of_responder) {
    auto i = noise_kk_build(keys.initiator.secret.bytes(), initiator_pin_of_responder, keys.prologue);
    auto r = noise_kk_build(keys.responder.secret.bytes(), responder_pin_of_initiator, responder_prologue);
    EXPECT_TRUE(i && r);
    return KkPair{*i->initiator(), *r->responder()};
}

KkPair kk_pair(const KkKeys& keys) {
    return kk_pair(keys, keys.prologue, keys.initiator.public_key, keys.responder.public_key);
}

TEST(NoiseKk, RolesCompleteWithPayloadsAndAgree) {
    const KkKeys keys;
    KkPair pair = kk_pair(keys);
    // A 25-byte hello record as payload: 32-byte ephemeral key plus 25 sealed bytes and the tag.
    const auto hello_i = bytes_of("hello from the initiator.");
    const auto hello_r = bytes_of("hello from the responder.");

    auto m1 = pair.initiator.write_message(hello_i);
    ASSERT_TRUE(m1) << m1.error().text();
    EXPECT_EQ(m1->size(), 73u);
    auto p1 = pair.responder.read_message(*m1);
    ASSERT_TRUE(p1) << p1.error().text();
    EXPECT_EQ(*p1, hello_i);

    auto m2 = pair.responder.write_message(hello_r);
    ASSERT_TRUE(m2) << m2.error().text();
    EXPECT_EQ(m2->size(), 73u);
    auto p2 = pair.initiator.read_message(*m2);
    ASSERT_TRUE(p2) << p2.error().text();
    EXPECT_EQ(*p2, hello_r);

    ASSERT_TRUE(pair.initiator.is_finished() && pair.responder.is_finished());
    EXPECT_EQ(pair.initiator.handshake_hash(), pair.responder.handshake_hash());

    auto ti = pair.initiator.into_transport();
    auto tr = pair.responder.into_transport();
    ASSERT_TRUE(ti && tr);
    for (const std::string_view text : {"ping", "", "pong pong"}) {
        auto there = ti->encrypt(bytes_of(text));
        ASSERT_TRUE(there);
        EXPECT_EQ(*tr->decrypt(*there), bytes_of(text));
        auto back = tr->encrypt(bytes_of(text));
        ASSERT_TRUE(back);
        EXPECT_EQ(*ti->decrypt(*back), bytes_of(text));
    }
    // The transport is taken once.
    auto again = pair.initiator.into_transport();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "noise");
}

TEST(NoiseKk, EmptyPayloadsGiveFortyEightByteMessages) {
    const KkKeys keys;
    KkPair pair = kk_pair(keys);
    auto m1 = pair.initiator.write_message({});
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 48u);
    ASSERT_TRUE(pair.responder.read_message(*m1));
    auto m2 = pair.responder.write_message({});
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->size(), 48u);
    ASSERT_TRUE(pair.initiator.read_message(*m2));
}

TEST(NoiseKk, PrologueMismatchIsRefusedByTheResponder) {
    const KkKeys keys;
    KkPair pair =
        kk_pair(keys, bytes_of("vlink/1|s2|3|7|F1|F2"), keys.initiator.public_key, keys.responder.public_key);
    auto m1 = pair.initiator.write_message(bytes_of("hello"));
    ASSERT_TRUE(m1);
    auto p1 = pair.responder.read_message(*m1);
    ASSERT_FALSE(p1);
    EXPECT_EQ(p1.error().text(), "handshake_failed");
    // The failed handshake stays failed.
    EXPECT_FALSE(pair.responder.write_message({}));
    EXPECT_FALSE(pair.responder.into_transport());
}

TEST(NoiseKk, WrongPinnedKeysAreRefused) {
    const KkKeys keys;
    const KeyPair stranger = KeyPair::generate();
    struct Case {
        const char* name;
        PublicKey responder_pin;  // what the responder expects of the initiator
        PublicKey initiator_pin;  // what the initiator expects of the responder
    };
    const Case cases[] = {
        {"responder pins another initiator key", stranger.public_key, keys.responder.public_key},
        {"initiator pins another responder key", keys.initiator.public_key, stranger.public_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KkPair pair = kk_pair(keys, keys.prologue, c.responder_pin, c.initiator_pin);
        auto m1 = pair.initiator.write_message(bytes_of("hello"));
        ASSERT_TRUE(m1);
        auto p1 = pair.responder.read_message(*m1);
        ASSERT_FALSE(p1);
        EXPECT_EQ(p1.error().code, "handshake_failed");
    }
}

TEST(NoiseKk, TamperedHandshakeMessagesAreRefused) {
    const KkKeys keys;
    const auto hello = bytes_of("hello from the initiator.");
    struct Case {
        const char* name;
        std::size_t message;  // 1 or 2
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"ephemeral key bit flipped", 1, [](auto& m) { m[3] ^= 0x01; }},
        {"payload bit flipped", 1, [](auto& m) { m[40] ^= 0x80; }},
        {"tag bit flipped", 1, [](auto& m) { m.back() ^= 0x01; }},
        {"truncated", 1, [](auto& m) { m.resize(m.size() - 1); }},
        {"shorter than a key", 1, [](auto& m) { m.resize(20); }},
        {"byte appended", 1, [](auto& m) { m.push_back(0); }},
        {"reply bit flipped", 2, [](auto& m) { m[50] ^= 0x04; }},
        {"reply ephemeral replaced", 2, [](auto& m) { std::fill(m.begin(), m.begin() + 32, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KkPair pair = kk_pair(keys);
        auto m1 = pair.initiator.write_message(hello);
        ASSERT_TRUE(m1);
        if (c.message == 1) c.damage(*m1);
        auto p1 = pair.responder.read_message(*m1);
        if (c.message == 1) {
            ASSERT_FALSE(p1);
            EXPECT_EQ(p1.error().code, "handshake_failed");
            continue;
        }
        ASSERT_TRUE(p1);
        auto m2 = pair.responder.write_message(hello);
        ASSERT_TRUE(m2);
        c.damage(*m2);
        auto p2 = pair.initiator.read_message(*m2);
        ASSERT_FALSE(p2);
        EXPECT_EQ(p2.error().code, "handshake_failed");
    }
}

TEST(NoiseKk, MessagesOutOfTurnAreRefused) {
    const KkKeys keys;
    {
        KkPair pair = kk_pair(keys);
        auto early = pair.responder.write_message({});
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error().code, "noise");
    }
    {
        KkPair pair = kk_pair(keys);
        auto m1 = pair.initiator.write_message({});
        ASSERT_TRUE(m1);
        // The initiator reading its own message back, as if it were the reply.
        auto echo = pair.initiator.read_message(*m1);
        ASSERT_FALSE(echo);
        EXPECT_EQ(echo.error().code, "handshake_failed");
    }
    {
        // Two initiators: each reads the other's first message as the reply, and fails.
        KkPair a = kk_pair(keys);
        KkKeys swapped{keys.responder, keys.initiator, keys.prologue};
        KkPair b = kk_pair(swapped);
        auto ma = a.initiator.write_message({});
        auto mb = b.initiator.write_message({});
        ASSERT_TRUE(ma && mb);
        EXPECT_EQ(a.initiator.read_message(*mb).error().code, "handshake_failed");
        EXPECT_EQ(b.initiator.read_message(*ma).error().code, "handshake_failed");
    }
}

TEST(NoiseKk, TransportBeforeTheEndIsRefused) {
    const KkKeys keys;
    KkPair pair = kk_pair(keys);
    ASSERT_TRUE(pair.initiator.write_message({}));
    auto early = pair.initiator.into_transport();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "noise: handshake not finished");
}

TEST(NoiseKk, BuildRefusesKeysOfTheWrongLength) {
    const KkKeys keys;
    const std::vector<std::uint8_t> short_key(31, 1);
    auto bad_local = noise_kk_build(short_key, keys.responder.public_key, keys.prologue);
    ASSERT_FALSE(bad_local);
    EXPECT_EQ(bad_local.error().code, "noise");
    auto bad_remote = noise_kk_build(keys.initiator.secret.bytes(), short_key, keys.prologue);
    ASSERT_FALSE(bad_remote);
    EXPECT_EQ(bad_remote.error().code, "noise");
}

TEST(NoiseKk, LowOrderRemoteKeyIsRefusedWhenWriting) {
    const KkKeys keys;
    const PublicKey zero{};
    auto builder = noise_kk_build(keys.initiator.secret.bytes(), zero, keys.prologue);
    ASSERT_TRUE(builder);
    auto initiator = builder->initiator();
    ASSERT_TRUE(initiator);
    auto m1 = initiator->write_message({});
    ASSERT_FALSE(m1);
    EXPECT_EQ(m1.error().code, "noise");
}

}  // namespace
}  // namespace velorn::core::link::noise
