// Transport messages after a KK handshake: sizes, tampering, loss, nonce exhaustion and explicit nonces.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/src/link/noise/cipher_state.hpp"
#include "core/src/link/noise/explicit_nonce_transport.hpp"
#include "core/src/link/noise/kk.hpp"
#include "tests/link/noise/noise_test_util.hpp"

namespace velorn::core::link::noise {
namespace {

using test::bytes_of;
using test::KkKeys;

TEST(NoiseTransport, TamperedMessageIsRefusedAndTheCounterStays) {
    const KkKeys keys;
    auto t = test::kk_handshake(keys);
    ASSERT_TRUE(t);
    auto message = t->initiator.encrypt(bytes_of("keyboard frame"));
    ASSERT_TRUE(message);
    for (const std::size_t at : {std::size_t{0}, message->size() / 2, message->size() - 1}) {
        auto damaged = *message;
        damaged[at] ^= 0x20;
        auto opened = t->responder.decrypt(damaged);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), "decrypt_failed");
        EXPECT_EQ(t->responder.receive_nonce(), 0u);
    }
    auto opened = t->responder.decrypt(*message);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytes_of("keyboard frame"));
}

TEST(NoiseTransport, LostOrReplayedMessageMakesTheNextFail) {
    const KkKeys keys;
    auto t = test::kk_handshake(keys);
    ASSERT_TRUE(t);
    auto first = t->responder.encrypt(bytes_of("one"));
    auto second = t->responder.encrypt(bytes_of("two"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(t->initiator.decrypt(*second).error().code, "decrypt_failed");
    ASSERT_TRUE(t->initiator.decrypt(*first));
    EXPECT_EQ(t->initiator.decrypt(*first).error().code, "decrypt_failed");
    ASSERT_TRUE(t->initiator.decrypt(*second));
}

TEST(NoiseTransport, SizeLimits) {
    const KkKeys keys;
    auto t = test::kk_handshake(keys);
    ASSERT_TRUE(t);
    const std::vector<std::uint8_t> largest(65519, 0xab);
    auto big = t->initiator.encrypt(largest);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 65535u);
    EXPECT_EQ(*t->responder.decrypt(*big), largest);

    const std::vector<std::uint8_t> too_big(65520, 0xab);
    EXPECT_EQ(t->initiator.encrypt(too_big).error().text(), "too_large");

    EXPECT_EQ(t->responder.decrypt(std::vector<std::uint8_t>(15)).error().text(), "bad_frame");
    EXPECT_EQ(t->responder.decrypt(std::vector<std::uint8_t>(65536)).error().text(), "bad_frame");

    auto empty = t->initiator.encrypt({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    auto opened = t->responder.decrypt(*empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(NoiseTransport, CounterNonceIsNeverReusedWhenExhausted) {
    SecretKey key;
    key.mutable_bytes()[0] = 7;
    CipherState sender(key);
    CipherState receiver(key);
    sender.set_nonce(k_reserved_nonce - 1);
    receiver.set_nonce(k_reserved_nonce - 1);

    auto last = sender.encrypt_with_ad({}, bytes_of("last"));
    ASSERT_TRUE(last);
    ASSERT_TRUE(receiver.decrypt_with_ad({}, *last));
    EXPECT_EQ(sender.nonce(), k_reserved_nonce);

    auto over = sender.encrypt_with_ad({}, bytes_of("over"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "noise: nonce exhausted");
    EXPECT_EQ(sender.nonce(), k_reserved_nonce);
    // A message at the reserved nonce is never opened either.
    EXPECT_EQ(receiver.decrypt_with_ad({}, *last).error().code, "decrypt_failed");
}

TEST(NoiseTransport, ExplicitNoncesOpenInAnyOrderButOnlyWithTheirNonce) {
    const KkKeys keys;
    auto i = noise_kk_build(keys.initiator.secret.bytes(), keys.responder.public_key, keys.prologue);
    auto r = noise_kk_build(keys.responder.secret.bytes(), keys.initiator.public_key, keys.prologue);
    ASSERT_TRUE(i && r);
    auto hi = i->initiator();
    auto hr = r->responder();
    ASSERT_TRUE(hi && hr);
    ASSERT_TRUE(hr->read_message(*hi->write_message({})));
    ASSERT_TRUE(hi->read_message(*hr->write_message({})));
    auto ti = hi->into_explicit_transport();
    auto tr = hr->into_explicit_transport();
    ASSERT_TRUE(ti && tr);
    EXPECT_EQ(ti->handshake_hash(), tr->handshake_hash());

    // A nonce per channel byte: (channel << 48) | counter.
    const auto nonce = [](std::uint64_t channel, std::uint64_t counter) { return (channel << 48) | counter; };
    auto c0 = ti->encrypt(nonce(0, 0), bytes_of("control"));
    auto c1 = ti->encrypt(nonce(1, 0), bytes_of("channel one"));
    auto c0b = ti->encrypt(nonce(0, 1), bytes_of("control again"));
    ASSERT_TRUE(c0 && c1 && c0b);
    EXPECT_EQ(*tr->decrypt(nonce(1, 0), *c1), bytes_of("channel one"));
    EXPECT_EQ(*tr->decrypt(nonce(0, 1), *c0b), bytes_of("control again"));
    EXPECT_EQ(*tr->decrypt(nonce(0, 0), *c0), bytes_of("control"));
    EXPECT_EQ(tr->decrypt(nonce(0, 2), *c0).error().text(), "decrypt_failed");

    // The other direction has its own key: a message does not open as if sent the other way.
    auto back = tr->encrypt(nonce(0, 0), bytes_of("control"));
    ASSERT_TRUE(back);
    EXPECT_NE(*back, *c0);
    EXPECT_EQ(*ti->decrypt(nonce(0, 0), *back), bytes_of("control"));
    EXPECT_EQ(ti->decrypt(nonce(0, 0), *c0).error().code, "decrypt_failed");

    EXPECT_EQ(ti->encrypt(k_reserved_nonce, bytes_of("x")).error().text(), "noise: nonce exhausted");
    EXPECT_EQ(tr->decrypt(k_reserved_nonce, *c0).error().text(), "decrypt_failed");
    EXPECT_EQ(ti->encrypt(1, std::vector<std::uint8_t>(65520)).error().text(), "too_large");

    // Two parts sealed as one give the message of the joined plaintext, across block boundaries.
    for (std::size_t head : {0, 1, 63, 64, 65}) {
        for (std::size_t body : std::initializer_list<std::size_t>{0, 1, 63, 64, 65, 1000, 65519 - head}) {
            std::vector<std::uint8_t> joined(head + body);
            for (std::size_t k = 0; k < joined.size(); ++k) joined[k] = static_cast<std::uint8_t>(k * 7 + head);
            const std::span<const std::uint8_t> all(joined);
            std::vector<std::uint8_t> out(joined.size() + k_tag_len);
            auto len = ti->encrypt_parts_into(nonce(2, body), all.first(head), all.subspan(head), out);
            ASSERT_TRUE(len) << head << "+" << body;
            EXPECT_EQ(out, *ti->encrypt(nonce(2, body), joined)) << head << "+" << body;
            // Opened into two places again: the head (fewer bytes when the message is shorter), then
            // the rest; a changed byte opens nothing and leaves both zeroed.
            for (std::size_t cut : {std::size_t{0}, std::size_t{2}, head + 1}) {
                const std::size_t first = std::min(cut, joined.size());
                std::vector<std::uint8_t> front(cut, 0xee), rest(joined.size() - first, 0xee);
                auto opened = tr->decrypt_parts_into(nonce(2, body), out, front, rest);
                ASSERT_TRUE(opened) << head << "+" << body << " cut " << cut;
                EXPECT_EQ(*opened, joined.size());
                EXPECT_TRUE(std::equal(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(first), joined.begin()));
                EXPECT_TRUE(std::equal(rest.begin(), rest.end(), joined.begin() + static_cast<std::ptrdiff_t>(first)));
                auto damaged = out;
                damaged[damaged.size() / 2] ^= 1;
                std::fill(front.begin(), front.end(), 0xee);
                std::fill(rest.begin(), rest.end(), 0xee);
                EXPECT_EQ(tr->decrypt_parts_into(nonce(2, body), damaged, front, rest).error().code, "decrypt_failed");
                EXPECT_TRUE(std::all_of(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(first),
                                        [](std::uint8_t b) { return b == 0; }));
                EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; }));
            }
        }
    }
    std::vector<std::uint8_t> small(3);
    auto sealed = ti->encrypt(3, std::vector<std::uint8_t>(10, 1));
    std::uint8_t two[2];
    EXPECT_EQ(tr->decrypt_parts_into(3, *sealed, two, small).error().text(), "noise: output buffer too small");
    std::vector<std::uint8_t> big(65520);
    EXPECT_EQ(ti->encrypt_parts_into(1, std::span(big).first(1), std::span(big).subspan(1), big).error().text(),
              "too_large");
}

}  // namespace
}  // namespace velorn::core::link::noise
