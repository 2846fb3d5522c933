// Every vector of the published 25519_ChaChaPoly_BLAKE2s file: handshake hash and every message,
// written by our side of each role and read by our other side, then the transport messages after
// the split, with counter nonces and again with the same nonces given explicitly.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "core/src/link/noise/explicit_nonce_transport.hpp"
#include "core/src/link/noise/handshake_state.hpp"
#include "core/src/link/noise/transport_state.hpp"
#include "tests/link/noise/noise_test_util.hpp"

namespace velorn::core::link::noise {
namespace {

using test::from_hex;
using test::hex;
using Json = nlohmann::json;

std::optional<SecretKey> secret_field(const Json& v, const char* name) {
    if (!v.contains(name)) return std::nullopt;
    return *SecretKey::from(from_hex(v[name].get<std::string>()));
}

std::optional<PublicKey> public_field(const Json& v, const char* name) {
    if (!v.contains(name)) return std::nullopt;
    return *public_key_from(from_hex(v[name].get<std::string>()));
}

HandshakeOptions options_for(const Json& v, Role role) {
    const char* side = role == Role::initiator ? "init" : "resp";
    const std::string prefix = side;
    return HandshakeOptions{
        .protocol_name = v["protocol_name"].get<std::string>(),
        .role = role,
        .prologue = from_hex(v[prefix + "_prologue"].get<std::string>()),
        .local_static = secret_field(v, (prefix + "_static").c_str()),
        .remote_static = public_field(v, (prefix + "_remote_static").c_str()),
        .local_ephemeral = secret_field(v, (prefix + "_ephemeral").c_str()),
    };
}

enum class NonceForm { counter, explicit_nonce };

// Sends and checks the transport messages from index `first` on.
template <class Transport>
void check_transport(const Json& messages, std::size_t first, Transport& initiator, Transport& responder) {
    std::uint64_t sent_by_initiator = 0;
    std::uint64_t sent_by_responder = 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
        SCOPED_TRACE("transport message " + std::to_string(i));
        const bool from_initiator = i % 2 == 0;
        Transport& sender = from_initiator ? initiator : responder;
        Transport& receiver = from_initiator ? responder : initiator;
        const auto payload = from_hex(messages[i]["payload"].get<std::string>());
        const std::string expected = messages[i]["ciphertext"].get<std::string>();
        const std::uint64_t nonce = from_initiator ? sent_by_initiator++ : sent_by_responder++;

        Result<std::vector<std::uint8_t>> written;
        Result<std::vector<std::uint8_t>> read;
        if constexpr (std::is_same_v<Transport, ExplicitNonceTransport>) {
            written = sender.encrypt(nonce, payload);
            read = receiver.decrypt(nonce, from_hex(expected));
        } else {
            written = sender.encrypt(payload);
            read = receiver.decrypt(from_hex(expected));
        }
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(hex(*written), expected);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(hex(*read), hex(payload));
    }
}

void run_vector(const Json& v, NonceForm form) {
    auto initiator = HandshakeState::create(options_for(v, Role::initiator));
    auto responder = HandshakeState::create(options_for(v, Role::responder));
    ASSERT_TRUE(initiator) << initiator.error().text();
    ASSERT_TRUE(responder) << responder.error().text();

    const Json& messages = v["messages"];
    std::size_t i = 0;
    for (; i < messages.size() && !(initiator->is_finished() && responder->is_finished()); ++i) {
        SCOPED_TRACE("handshake message " + std::to_string(i));
        HandshakeState& sender = i % 2 == 0 ? *initiator : *responder;
        HandshakeState& receiver = i % 2 == 0 ? *responder : *initiator;
        const auto payload = from_hex(messages[i]["payload"].get<std::string>());
        const std::string expected = messages[i]["ciphertext"].get<std::string>();

        ASSERT_TRUE(sender.is_my_turn());
        auto written = sender.write_message(payload);
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(hex(*written), expected);
        auto read = receiver.read_message(from_hex(expected));
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(hex(*read), hex(payload));
    }
    ASSERT_TRUE(initiator->is_finished());
    ASSERT_TRUE(responder->is_finished());
    ASSERT_LT(i, messages.size()) << "no transport messages in the vector";
    EXPECT_EQ(hex(initiator->handshake_hash()), hex(responder->handshake_hash()));
    if (v.contains("handshake_hash")) {
        EXPECT_EQ(hex(initiator->handshake_hash()), v["handshake_hash"].get<std::string>());
    }
    if (v.contains("init_static") && v.contains("resp_static")) {
        EXPECT_EQ(responder->remote_static(),
                  KeyPair::from_secret(*secret_field(v, "init_static")).public_key);
        EXPECT_EQ(initiator->remote_static(),
                  KeyPair::from_secret(*secret_field(v, "resp_static")).public_key);
    }

    if (form == NonceForm::counter) {
        auto ti = initiator->into_transport();
        auto tr = responder->into_transport();
        ASSERT_TRUE(ti && tr);
        check_transport(messages, i, *ti, *tr);
    } else {
        auto ti = initiator->into_explicit_transport();
        auto tr = responder->into_explicit_transport();
        ASSERT_TRUE(ti && tr);
        check_transport(messages, i, *ti, *tr);
    }
}

TEST(NoiseVectors, EveryPublishedVectorPasses) {
    std::string tried;
    const auto file = test::noise_vectors_file(tried);
    ASSERT_TRUE(file) << "Noise test vectors not found (looked at " << tried << ")";
    std::ifstream in(*file);
    const Json doc = Json::parse(in);
    const Json& vectors = doc["vectors"];
    ASSERT_FALSE(vectors.empty());

    for (std::size_t n = 0; n < vectors.size(); ++n) {
        const Json& v = vectors[n];
        ASSERT_TRUE(!v.contains("init_psks") || v["init_psks"].empty())
            << "vectors with PSKs are not supported";
        for (const NonceForm form : {NonceForm::counter, NonceForm::explicit_nonce}) {
            SCOPED_TRACE("vector " + std::to_string(n) + " " + v["protocol_name"].get<std::string>() +
                         " from " + v.value("source", std::string("?")) +
                         (form == NonceForm::counter ? ", counter nonces" : ", explicit nonces"));
            run_vector(v, form);
        }
    }
}

}  // namespace
}  // namespace velorn::core::link::noise
