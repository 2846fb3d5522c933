// A KK handshake and transport messages against an independent implementation (Python, on
// python3-cryptography and hashlib), in both roles.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/src/link/noise/kk.hpp"
#include "core/src/link/noise/transport_state.hpp"
#include "tests/link/noise/line_peer.hpp"
#include "tests/link/noise/noise_test_util.hpp"

namespace velorn::core::link::noise {
namespace {

using test::bytes_of;
using test::from_hex;
using test::hex;
using test::LinePeer;

constexpr const char* k_python = "/usr/bin/python3";

struct Line {
    std::string kind;
    std::vector<std::uint8_t> data;
};

class NoiseInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(k_python)) GTEST_SKIP() << k_python << " is not installed";
    }

    // Starts the Python peer in `role`; its keys are the other half of m_keys.
    void start_peer(const char* role, const std::vector<std::uint8_t>& prologue) {
        const bool python_initiates = std::string_view(role) == "initiator";
        const KeyPair& own = python_initiates ? m_keys.initiator : m_keys.responder;
        const KeyPair& other = python_initiates ? m_keys.responder : m_keys.initiator;
        const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/link/noise/noise_peer.py";
        auto child = LinePeer::spawn(
            {k_python, script, role, hex(own.secret.bytes()), hex(other.public_key), hex(prologue)});
        ASSERT_TRUE(child) << child.error().text();
        m_peer.emplace(std::move(*child));
    }

    Line read() {
        auto line = m_peer->read_line();
        if (!line) return {"failed: " + line.error().text(), {}};
        const std::size_t space = line->find(' ');
        if (space == std::string::npos) return {*line, {}};
        const std::string kind = line->substr(0, space);
        if (kind == "skip" || kind == "error") return {*line, {}};
        return {kind, from_hex(std::string_view(*line).substr(space + 1))};
    }

    void send(const char* kind, std::span<const std::uint8_t> data) {
        ASSERT_TRUE(m_peer->write_line(std::string(kind) + " " + hex(data)));
    }

    // After the handshake: the peer's hash and payload lines, then echoed transport messages.
    void exchange_transport(TransportState& ours, const std::vector<std::uint8_t>& expected_payload) {
        const Line hash = read();
        ASSERT_EQ(hash.kind, "hash");
        EXPECT_EQ(hex(hash.data), hex(ours.handshake_hash()));
        const Line payload = read();
        ASSERT_EQ(payload.kind, "payload");
        EXPECT_EQ(payload.data, expected_payload);

        for (const std::vector<std::uint8_t>& message :
             {bytes_of("first"), std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(65000, 0x5a),
              bytes_of("fourth")}) {
            auto sealed = ours.encrypt(message);
            ASSERT_TRUE(sealed);
            send("data", *sealed);
            const Line answer = read();
            ASSERT_EQ(answer.kind, "data");
            auto opened = ours.decrypt(answer.data);
            ASSERT_TRUE(opened) << opened.error().text();
            std::vector<std::uint8_t> expected = bytes_of("echo: ");
            expected.insert(expected.end(), message.begin(), message.end());
            EXPECT_EQ(*opened, expected);
        }
        EXPECT_EQ(m_peer->wait(), 0);
    }

    test::KkKeys m_keys;
    std::optional<LinePeer> m_peer;
};

TEST_F(NoiseInterop, OurInitiatorWithTheirResponder) {
    start_peer("responder", m_keys.prologue);
    auto builder =
        noise_kk_build(m_keys.initiator.secret.bytes(), m_keys.responder.public_key, m_keys.prologue);
    ASSERT_TRUE(builder);
    auto ours = builder->initiator();
    ASSERT_TRUE(ours);

    auto m1 = ours->write_message(bytes_of("c++ initiator"));
    ASSERT_TRUE(m1);
    send("msg", *m1);
    const Line m2 = read();
    if (m2.kind.starts_with("skip")) GTEST_SKIP() << m2.kind;
    ASSERT_EQ(m2.kind, "msg");
    auto payload = ours->read_message(m2.data);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(*payload, bytes_of("python responder saw: c++ initiator"));
    ASSERT_TRUE(ours->is_finished());
    auto transport = ours->into_transport();
    ASSERT_TRUE(transport);
    exchange_transport(*transport, bytes_of("c++ initiator"));
}

TEST_F(NoiseInterop, TheirInitiatorWithOurResponder) {
    start_peer("initiator", m_keys.prologue);
    auto builder =
        noise_kk_build(m_keys.responder.secret.bytes(), m_keys.initiator.public_key, m_keys.prologue);
    ASSERT_TRUE(builder);
    auto ours = builder->responder();
    ASSERT_TRUE(ours);

    const Line m1 = read();
    if (m1.kind.starts_with("skip")) GTEST_SKIP() << m1.kind;
    ASSERT_EQ(m1.kind, "msg");
    auto payload = ours->read_message(m1.data);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(*payload, bytes_of("python initiator"));
    auto m2 = ours->write_message(bytes_of("c++ responder"));
    ASSERT_TRUE(m2);
    send("msg", *m2);
    auto transport = ours->into_transport();
    ASSERT_TRUE(transport);
    exchange_transport(*transport, bytes_of("c++ responder"));
}

TEST_F(NoiseInterop, TheirInitiatorWithAnotherPrologueIsRefused) {
    start_peer("initiator", bytes_of("vlink/1|other-session|3|7|F1|F2"));
    auto builder =
        noise_kk_build(m_keys.responder.secret.bytes(), m_keys.initiator.public_key, m_keys.prologue);
    ASSERT_TRUE(builder);
    auto ours = builder->responder();
    ASSERT_TRUE(ours);
    const Line m1 = read();
    if (m1.kind.starts_with("skip")) GTEST_SKIP() << m1.kind;
    ASSERT_EQ(m1.kind, "msg");
    auto payload = ours->read_message(m1.data);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, "handshake_failed");
}

}  // namespace
}  // namespace velorn::core::link::noise
