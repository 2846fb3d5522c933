// The KVM input channel's Noise layer: the session binding as prologue and the hellos as handshake
// payloads, against the independent Python peer in both roles, and its size and failure rules.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/src/kvm/input/codec.hpp"
#include "core/src/kvm/input/noise_layer.hpp"
#include "tests/noise/line_peer.hpp"
#include "tests/noise/noise_test_util.hpp"

namespace velorn::core::kvm::input {
namespace kvm_layer_test {

using link::noise::KeyPair;
using link::noise::test::from_hex;
using link::noise::test::hex;
using link::noise::test::LinePeer;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes key_bytes(const link::noise::PublicKey& key) { return Bytes(key.begin(), key.end()); }

// The Python side's hello, written out by hand: version 1, flags 3, one screen of 1920 x 1080 at
// (-1920, 0), scale 100.
const Bytes k_their_hello = from_hex("0103" "0c0c01" "00" "8007" "3804" "80f8" "0000" "6400");
const InputHello k_our_hello{1, k_hello_controllable, {ScreenRec{0, 2560, 1440, 0, 0, 125}}};

struct KvmPair {
    KeyPair controller = KeyPair::generate();
    KeyPair controlled = KeyPair::generate();
    Bytes binding = bytes_of(kvm_binding_text("sess-7f3a", -42, INT64_MAX));
};

struct Transports {
    TransportState initiator;
    TransportState responder;
};

// A handshake of our two roles; `responder_binding` and `pinned` change what the responder expects.
std::optional<Transports> handshake(const KvmPair& k, const Bytes& responder_binding, const Bytes& pinned,
                                    std::string& error) {
    auto ini = kvm_noise_initiator(k.controller.secret.bytes(), k.controlled.public_key, k.binding);
    auto res = kvm_noise_responder(k.controlled.secret.bytes(), pinned, responder_binding);
    if (!ini || !res) return error = "build", std::nullopt;
    auto m1 = kvm_noise_write(*ini, kvm_hello_encode(k_our_hello));
    if (!m1) return error = m1.error().text(), std::nullopt;
    auto hello1 = kvm_noise_read(*res, *m1);
    if (!hello1) return error = hello1.error().code, std::nullopt;
    auto m2 = kvm_noise_write(*res, *hello1);
    if (!m2) return error = m2.error().text(), std::nullopt;
    auto hello2 = kvm_noise_read(*ini, *m2);
    if (!hello2) return error = hello2.error().code, std::nullopt;
    auto ti = kvm_noise_finish(*ini);
    auto tr = kvm_noise_finish(*res);
    if (!ti || !tr) return error = "finish", std::nullopt;
    return Transports{std::move(*ti), std::move(*tr)};
}

TEST(KvmNoise, BindingTextHasTheSessionAndBothNumbers) {
    EXPECT_EQ(kvm_binding_text("s1", -9223372036854775807 - 1, 0), "vkvm/1|s1|-9223372036854775808|0");
}

TEST(KvmNoise, HandshakeFailsOnAnotherBindingOrAnotherKey) {
    const KvmPair k;
    std::string error;
    ASSERT_TRUE(handshake(k, k.binding, key_bytes(k.controller.public_key), error))
        << error;

    const struct {
        const char* name;
        Bytes binding;
        Bytes pinned;
    } cases[] = {
        {"another session id", bytes_of(kvm_binding_text("sess-7f3b", -42, INT64_MAX)),
         key_bytes(k.controller.public_key)},
        {"another number", bytes_of(kvm_binding_text("sess-7f3a", 42, INT64_MAX)),
         key_bytes(k.controller.public_key)},
        {"a pinned key that is not the initiator's", k.binding,
         key_bytes(KeyPair::generate().public_key)},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(handshake(k, c.binding, c.pinned, why)) << c.name;
        EXPECT_EQ(why, "handshake_failed") << c.name;
    }
}

TEST(KvmNoise, TransportSizesLossAndTampering) {
    const KvmPair k;
    std::string error;
    auto t = handshake(k, k.binding, key_bytes(k.controller.public_key), error);
    ASSERT_TRUE(t) << error;

    auto largest = kvm_noise_encrypt(t->initiator, Bytes(65'519, 1));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 65'535u);
    auto opened = kvm_noise_decrypt(t->responder, *largest);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 65'519u);
    auto too_large = kvm_noise_encrypt(t->initiator, Bytes(65'520, 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().code, "too_large");

    for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{65'536}}) {
        auto bad = kvm_noise_decrypt(t->responder, Bytes(size, 0));
        ASSERT_FALSE(bad) << size;
        EXPECT_EQ(bad.error().code, "bad_frame") << size;
    }
    auto empty = kvm_noise_encrypt(t->responder, Bytes{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    auto empty_opened = kvm_noise_decrypt(t->initiator, *empty);
    ASSERT_TRUE(empty_opened);
    EXPECT_TRUE(empty_opened->empty());

    // A tampered byte fails; so does every message after a lost one.
    auto frame = kvm_noise_encrypt(t->initiator, kvm_frame_encode(1, 0, std::vector<InputMsg>{Key{7, 4, 1}}));
    ASSERT_TRUE(frame);
    (*frame)[3] ^= 0x01;
    auto tampered = kvm_noise_decrypt(t->responder, *frame);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().code, "decrypt_failed");

    auto lost = kvm_noise_encrypt(t->initiator, bytes_of("dropped"));
    auto next = kvm_noise_encrypt(t->initiator, bytes_of("next"));
    ASSERT_TRUE(lost && next);
    auto after_loss = kvm_noise_decrypt(t->responder, *next);
    ASSERT_FALSE(after_loss);
    EXPECT_EQ(after_loss.error().code, "decrypt_failed");
}

TEST(KvmNoise, KeyBlockMustHoldBothKeys) {
    const KvmPair k;
    Bytes block(k.controller.secret.bytes().begin(), k.controller.secret.bytes().end());
    block.insert(block.end(), k.controlled.public_key.begin(), k.controlled.public_key.end());
    EXPECT_TRUE(kvm_noise_start(link::noise::Role::initiator, block, k.binding));
    block.pop_back();
    auto short_block = kvm_noise_start(link::noise::Role::initiator, block, k.binding);
    ASSERT_FALSE(short_block);
    EXPECT_EQ(short_block.error().code, "noise");
}

class KvmNoisePeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }

    // The Python peer plays the device of `role` with the other half of m_keys and its own hello.
    void start_peer(const char* role, const Bytes& binding) {
        const bool python_controls = std::string_view(role) == "initiator";
        const KeyPair& own = python_controls ? m_keys.controller : m_keys.controlled;
        const KeyPair& other = python_controls ? m_keys.controlled : m_keys.controller;
        auto child = LinePeer::spawn({"/usr/bin/python3", std::string(VELORN_SOURCE_DIR) + "/tests/noise/noise_peer.py",
                                      role, hex(own.secret.bytes()), hex(other.public_key), hex(binding),
                                      hex(k_their_hello)});
        ASSERT_TRUE(child) << child.error().text();
        m_peer.emplace(std::move(*child));
    }

    std::pair<std::string, Bytes> read() {
        auto line = m_peer->read_line();
        if (!line) return {"failed: " + line.error().text(), {}};
        const std::size_t space = line->find(' ');
        const std::string kind = line->substr(0, space);
        if (space == std::string::npos || kind == "skip" || kind == "error") return {*line, {}};
        return {kind, from_hex(std::string_view(*line).substr(space + 1))};
    }

    void send(const char* kind, const Bytes& data) { ASSERT_TRUE(m_peer->write_line(std::string(kind) + " " + hex(data))); }

    // Frames both ways: the peer echoes each decrypted frame with "echo: " in front.
    void exchange_frames(TransportState& ours) {
        EXPECT_EQ(read().first, "hash");
        EXPECT_EQ(read().first, "payload");
        const std::vector<InputMsg> msgs = {Enter{0, 32768, 0, 0, Point{2, 540}}, Key{7, 4, k_key_down}, Rel{5, -5}};
        for (const Bytes& frame : {kvm_frame_encode(1, 10, msgs), kvm_frame_encode(2, 11, {}), Bytes(16'448, 0)}) {
            auto sealed = kvm_noise_encrypt(ours, frame);
            ASSERT_TRUE(sealed);
            send("data", *sealed);
            auto [kind, answer] = read();
            ASSERT_EQ(kind, "data");
            auto opened = kvm_noise_decrypt(ours, answer);
            ASSERT_TRUE(opened) << opened.error().text();
            Bytes expected = bytes_of("echo: ");
            expected.insert(expected.end(), frame.begin(), frame.end());
            EXPECT_EQ(*opened, expected);
        }
        EXPECT_EQ(m_peer->wait(), 0);
    }

    KvmPair m_keys;
    std::optional<LinePeer> m_peer;
};

TEST_F(KvmNoisePeer, WeControlThePythonDevice) {
    start_peer("responder", m_keys.binding);
    auto ours = kvm_noise_initiator(m_keys.controller.secret.bytes(), m_keys.controlled.public_key, m_keys.binding);
    ASSERT_TRUE(ours);
    const Bytes hello = kvm_hello_encode(k_our_hello);
    ASSERT_EQ(hello.size(), 16u);
    auto m1 = kvm_noise_write(*ours, hello);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 64u);  // ephemeral key, 16-byte hello, tag
    send("msg", *m1);
    auto [kind, m2] = read();
    if (kind.starts_with("skip")) GTEST_SKIP() << kind;
    ASSERT_EQ(kind, "msg");
    EXPECT_EQ(m2.size(), 64u);
    auto payload = kvm_noise_read(*ours, m2);
    ASSERT_TRUE(payload) << payload.error().text();
    auto their_hello = kvm_hello_decode(*payload);
    ASSERT_TRUE(their_hello);
    EXPECT_EQ(*their_hello, (InputHello{1, k_hello_controllable | k_hello_clipboard, {ScreenRec{0, 1920, 1080, -1920, 0, 100}}}));
    ASSERT_TRUE(ours->is_finished());
    auto transport = kvm_noise_finish(*ours);
    ASSERT_TRUE(transport);
    exchange_frames(*transport);
}

TEST_F(KvmNoisePeer, ThePythonDeviceControlsUs) {
    start_peer("initiator", m_keys.binding);
    auto ours = kvm_noise_responder(m_keys.controlled.secret.bytes(), m_keys.controller.public_key, m_keys.binding);
    ASSERT_TRUE(ours);
    auto [kind, m1] = read();
    if (kind.starts_with("skip")) GTEST_SKIP() << kind;
    ASSERT_EQ(kind, "msg");
    auto payload = kvm_noise_read(*ours, m1);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(*payload, k_their_hello);
    auto m2 = kvm_noise_write(*ours, kvm_hello_encode(k_our_hello));
    ASSERT_TRUE(m2);
    send("msg", *m2);
    auto transport = kvm_noise_finish(*ours);
    ASSERT_TRUE(transport);
    exchange_frames(*transport);
}

TEST_F(KvmNoisePeer, APythonDeviceOfAnotherSessionIsRefused) {
    start_peer("initiator", bytes_of(kvm_binding_text("sess-other", -42, INT64_MAX)));
    auto ours = kvm_noise_responder(m_keys.controlled.secret.bytes(), m_keys.controller.public_key, m_keys.binding);
    ASSERT_TRUE(ours);
    auto [kind, m1] = read();
    if (kind.starts_with("skip")) GTEST_SKIP() << kind;
    ASSERT_EQ(kind, "msg");
    auto payload = kvm_noise_read(*ours, m1);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().code, "handshake_failed");
}

}  // namespace kvm_layer_test
}  // namespace velorn::core::kvm::input
