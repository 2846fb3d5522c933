#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/src/link/frame/desc_body.hpp"
#include "core/src/link/frame/frame_sealer.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/frame/link_record.hpp"

namespace {

using namespace velorn::core::link;
using namespace velorn::core::link::frame;
using Bytes = std::vector<std::uint8_t>;

TEST(LinkRecords, RoundTripAndDamagedStreams) {
    const std::vector<LinkRecord> records = {{0x81, {3, 5, 1, 0, 0, 0, 'x'}}, {0xB8, {}}, {0x8A, {2}}};
    const Bytes bytes = link_records_write(records);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0x81, 7, 0, 0, 0}));
    EXPECT_EQ(link_record_read(bytes), records);
    EXPECT_EQ(link_record_read(Bytes{})->size(), 0u);

    Bytes cut(bytes.begin(), bytes.end() - 1);  // the last record's payload short
    EXPECT_EQ(link_record_read(cut).error().to_text(), "proto:len");
    Bytes header_only(bytes.begin(), bytes.begin() + 3);
    EXPECT_EQ(link_record_read(header_only).error().to_text(), "proto:short_rec");
    Bytes huge = {0x81, 0xff, 0xff, 0xff, 0xff, 1};
    EXPECT_EQ(link_record_read(huge).error().to_text(), "proto:len");
}

TEST(LinkFrames, FormatAndControlFrames) {
    EXPECT_FALSE(frame_parse(Bytes{0}));
    EXPECT_FALSE(frame_parse(Bytes{4, 3, 9}));  // codec above 2
    const Bytes frame{4, 2, 9, 8};
    auto f = frame_parse(frame);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channel, 4);
    EXPECT_EQ(f->codec, 2);
    EXPECT_EQ(Bytes(f->body.begin(), f->body.end()), (Bytes{9, 8}));
    EXPECT_EQ(control_frame({}), (Bytes{0, 1}));
    const LinkRecord refused = chan_code_record(k_record_refused, 17, 10);
    EXPECT_EQ(control_frame(std::span(&refused, 1)), (Bytes{0, 1, 0x83, 2, 0, 0, 0, 17, 10}));
}

// {"type":"offer","sdp":"..."} is 25 bytes around the description.
std::string sdp_for_text(std::size_t text_len) { return std::string(text_len - 25, 'a'); }

TEST(DescriptionBodies, PlainOrDeflatedByLength) {
    auto plain = link_desc_encode("offer", sdp_for_text(511), true);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 511u);
    EXPECT_EQ(plain->front(), '{');
    EXPECT_EQ(link_desc_decode(*plain), *plain);

    auto deflated = link_desc_encode("offer", sdp_for_text(512), true);
    ASSERT_TRUE(deflated);
    EXPECT_EQ(deflated->front(), 0x01);
    EXPECT_LT(deflated->size(), 512u);
    auto text = link_desc_decode(*deflated);
    ASSERT_TRUE(text);
    auto message = nlohmann::json::parse(*text);
    EXPECT_EQ(message.dump(), R"({"sdp":")" + sdp_for_text(512) + R"(","type":"offer"})");
    EXPECT_EQ(std::string(text->begin(), text->begin() + 9), R"({"type":")");  // keys in their order

    EXPECT_TRUE(link_desc_encode("offer", sdp_for_text(65'536), false));
    EXPECT_EQ(link_desc_encode("offer", sdp_for_text(65'537), false).error(), chan::ChanError::too_large());

    // Text that does not compress below the deflated limit.
    std::mt19937 gen(7);
    std::string noise(140'000, ' ');
    for (auto& c : noise) c = static_cast<char>('!' + gen() % 90);
    EXPECT_EQ(link_desc_encode("offer", noise, true).error(), chan::ChanError::too_large());
}

TEST(DescriptionBodies, CutIntoParts) {
    struct Case {
        std::size_t size;
        std::size_t parts;
    };
    for (auto [size, parts] : {Case{12'288, 1}, Case{12'289, 2}, Case{98'304, 8}}) {
        const Bytes body(size, 'x');
        auto records = link_desc_parts(body);
        ASSERT_TRUE(records) << size;
        ASSERT_EQ(records->size(), parts);
        Bytes joined;
        for (std::size_t i = 0; i < parts; ++i) {
            const auto& p = (*records)[i].payload;
            EXPECT_EQ((*records)[i].kind, 0x85);
            EXPECT_EQ(p[0], i);
            EXPECT_EQ(p[1], parts);
            const std::uint32_t len = p[2] | p[3] << 8 | p[4] << 16 | std::uint32_t(p[5]) << 24;
            EXPECT_EQ(len, p.size() - 6);
            joined.insert(joined.end(), p.begin() + 6, p.end());
        }
        EXPECT_EQ(joined, body);
    }
    EXPECT_EQ(link_desc_parts(Bytes(98'305, 'x')).error(), chan::ChanError::too_large());
}

TEST(DescriptionBodies, DamagedAndOversizedDeflate) {
    EXPECT_EQ(link_desc_decode(Bytes{0x01, 0xde, 0xad, 0xbe, 0xef}).error().to_text(), "proto:sdp_z");
    auto good = link_desc_encode("answer", sdp_for_text(4000), true).value();
    Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    EXPECT_EQ(link_desc_decode(cut).error().to_text(), "proto:sdp_z");

    // 5 MiB of one letter deflates small and must not inflate past 4 MiB.
    auto bomb = link_desc_encode("offer", std::string(5 << 20, 'a'), true);
    ASSERT_TRUE(bomb);
    EXPECT_EQ(link_desc_decode(*bomb).error(), chan::ChanError::too_large());
    auto limit = link_desc_encode("offer", sdp_for_text(4'194'304), true).value();
    EXPECT_EQ(link_desc_decode(limit)->size(), 4'194'304u);

    EXPECT_TRUE(json_is_go(nlohmann::json("go")));
    EXPECT_FALSE(json_is_go(nlohmann::json("nogo")));
    EXPECT_FALSE(json_is_go(nlohmann::json::array({"go"})));
}

noise::SecretKey key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> k{};
    k.fill(b);
    return noise::SecretKey(k);
}

struct Pair {
    FrameSealer a{noise::ExplicitNonceTransport(noise::Role::initiator, noise::CipherState(key_of(1)),
                                                noise::CipherState(key_of(2)), {})};
    FrameSealer b{noise::ExplicitNonceTransport(noise::Role::responder, noise::CipherState(key_of(2)),
                                                noise::CipherState(key_of(1)), {})};
};

TEST(FrameSealing, NoncesPerChannelAndDirection) {
    Pair p;
    const Bytes framed = frame_build(2, 2, Bytes{1, 2, 3});
    auto first = p.a.seal(2, framed);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), framed.size() + 16);
    // The first frame on channel 2 is sealed with nonce 2 << 48.
    EXPECT_EQ(FrameSealer::nonce_of(2, 0), 562'949'953'421'312u);
    noise::CipherState reference(key_of(1));
    Bytes expected(framed.size() + 16);
    ASSERT_TRUE(reference.encrypt_at(FrameSealer::nonce_of(2, 0), {}, framed, expected));
    EXPECT_EQ(*first, expected);

    auto second = p.a.seal(2, framed);
    auto relay = p.a.seal(k_relay_nonce_channel, framed);  // its own counter from 0
    ASSERT_TRUE(reference.encrypt_at(FrameSealer::nonce_of(127, 0), {}, framed, expected));
    EXPECT_EQ(*relay, expected);

    EXPECT_EQ(p.b.open(2, *first), framed);
    EXPECT_EQ(p.b.open(2, *second), framed);
    EXPECT_EQ(p.b.open(127, *relay), framed);
    // Out of order: the counter moved on, so a replay fails and stays failed.
    EXPECT_EQ(p.b.open(2, *first).error().to_text(), "proto:decrypt_failed");
}

TEST(FrameSealing, SizesAndKeys) {
    Pair p;
    EXPECT_TRUE(p.a.seal(1, Bytes(65'519, 0)));
    EXPECT_EQ(p.a.seal(1, Bytes(65'520, 0)).error(), chan::ChanError::too_large());
    EXPECT_EQ(p.b.open(1, Bytes(15, 0)).error().to_text(), "proto:bad_frame");
    EXPECT_EQ(p.b.open(1, Bytes(65'536, 0)).error().to_text(), "proto:bad_frame");

    auto empty = p.a.seal(3, Bytes{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    auto opened = p.b.open(3, *empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());  // which the dispatcher then refuses as too short
    EXPECT_FALSE(frame_parse(*opened));

    FrameSealer keyless{noise::ExplicitNonceTransport(noise::Role::initiator, {}, {}, {})};
    EXPECT_EQ(keyless.seal(0, Bytes{0, 1}).error().to_text(), "proto:seal");
    EXPECT_EQ(keyless.open(0, Bytes(20, 0)).error().to_text(), "proto:decrypt_failed");
}

}  // namespace
