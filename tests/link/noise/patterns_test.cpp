// Every pattern this implementation knows, between our two roles, and the protocol names it refuses.

#include <gtest/gtest.h>

#include "core/src/link/noise/handshake_pattern.hpp"
#include "core/src/link/noise/handshake_state.hpp"
#include "core/src/link/noise/transport_state.hpp"
#include "tests/link/noise/noise_test_util.hpp"

namespace velorn::core::link::noise {
namespace {

using test::bytes_of;

bool has_s(const std::vector<Token>& tokens) {
    return std::find(tokens.begin(), tokens.end(), Token::s) != tokens.end();
}

TEST(NoisePatterns, EveryKnownPatternCompletesBetweenOurRoles) {
    for (const HandshakePattern& pattern : handshake_patterns()) {
        const std::string name = "Noise_" + std::string(pattern.name) + "_25519_ChaChaPoly_BLAKE2s";
        SCOPED_TRACE(name);
        const KeyPair is = KeyPair::generate();
        const KeyPair rs = KeyPair::generate();
        const auto prologue = bytes_of("prologue");
        auto initiator = HandshakeState::create(
            {name, Role::initiator, prologue, is.secret,
             has_s(pattern.responder_pre) ? std::optional(rs.public_key) : std::nullopt, std::nullopt});
        auto responder = HandshakeState::create(
            {name, Role::responder, prologue, rs.secret,
             has_s(pattern.initiator_pre) ? std::optional(is.public_key) : std::nullopt, std::nullopt});
        ASSERT_TRUE(initiator) << initiator.error().text();
        ASSERT_TRUE(responder) << responder.error().text();
        for (std::size_t i = 0; !initiator->is_finished(); ++i) {
            HandshakeState& sender = i % 2 == 0 ? *initiator : *responder;
            HandshakeState& receiver = i % 2 == 0 ? *responder : *initiator;
            const auto payload = bytes_of("payload " + std::to_string(i));
            auto message = sender.write_message(payload);
            ASSERT_TRUE(message) << message.error().text();
            auto read = receiver.read_message(*message);
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, payload);
        }
        ASSERT_TRUE(responder->is_finished());
        EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
        // The first letter tells how the responder knows the initiator's static key (N: not at all),
        // the second how the initiator knows the responder's; one-way patterns always have it.
        if (pattern.name[0] != 'N') {
            EXPECT_EQ(responder->remote_static(), is.public_key);
        }
        if (pattern.name.size() == 1 || pattern.name[1] != 'N') {
            EXPECT_EQ(initiator->remote_static(), rs.public_key);
        }
        auto ti = initiator->into_transport();
        auto tr = responder->into_transport();
        ASSERT_TRUE(ti && tr);
        auto sealed = ti->encrypt(bytes_of("after"));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*tr->decrypt(*sealed), bytes_of("after"));
    }
}

TEST(NoisePatterns, ProtocolNamesNotAcceptedGiveNoiseParams) {
    for (const char* name : {"", "Noise", "Noise_KK", "Noise_ZZ_25519_ChaChaPoly_BLAKE2s",
                             "Noise_KK_448_ChaChaPoly_BLAKE2s", "Noise_KK_25519_AESGCM_BLAKE2s",
                             "Noise_KK_25519_ChaChaPoly_SHA256", "Noise_KKpsk0_25519_ChaChaPoly_BLAKE2s",
                             "Noise_KK_25519_ChaChaPoly_BLAKE2s_", "noise_KK_25519_ChaChaPoly_BLAKE2s"}) {
        SCOPED_TRACE(name);
        auto parsed = parse_protocol_name(name);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), "noise_params");
    }
    EXPECT_TRUE(parse_protocol_name("Noise_KK1_25519_ChaChaPoly_BLAKE2s"));
}

TEST(NoisePatterns, KeysMustMatchThePattern) {
    const KeyPair k = KeyPair::generate();
    struct Case {
        const char* why;
        HandshakeOptions options;
    };
    const Case cases[] = {
        {"KK initiator without its static key",
         {"Noise_KK_25519_ChaChaPoly_BLAKE2s",
          Role::initiator,
          {},
          std::nullopt,
          k.public_key,
          std::nullopt}},
        {"KK initiator without the responder's key",
         {"Noise_KK_25519_ChaChaPoly_BLAKE2s", Role::initiator, {}, k.secret, std::nullopt, std::nullopt}},
        {"XX responder given the key it learns",
         {"Noise_XX_25519_ChaChaPoly_BLAKE2s", Role::responder, {}, k.secret, k.public_key, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto state = HandshakeState::create(c.options);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().code, "noise");
    }
}

}  // namespace
}  // namespace velorn::core::link::noise
