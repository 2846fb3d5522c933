// The input-channel codec: every kind through a round trip, the exact bytes of a frame, and hostile
// frames and hellos at and past every length the codec names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/kvm/input/codec.hpp"

namespace velorn::core::kvm::input {
namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

// A frame of seq 1, ms 2 holding the given record bytes.
Bytes frame_with(const Bytes& records) {
    Bytes out{1, 0, 0, 0, 2, 0, 0, 0};
    out.insert(out.end(), records.begin(), records.end());
    return out;
}

// A record with the given code and a payload of `len` bytes of `fill` (wide length for 0x40-0x4F).
Bytes record(std::uint8_t code, std::size_t len, std::uint8_t fill = 0) {
    Bytes out{code};
    if ((code & 0xF0) == 0x40) {
        out.push_back(static_cast<std::uint8_t>(len));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
    } else {
        out.push_back(static_cast<std::uint8_t>(len));
    }
    out.insert(out.end(), len, fill);
    return out;
}

Bytes record_of(std::uint8_t code, const Bytes& payload) {
    Bytes out = record(code, payload.size());
    std::copy(payload.begin(), payload.end(), out.end() - static_cast<std::ptrdiff_t>(payload.size()));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(KvmCodec, EveryKindSurvivesARoundTrip) {
    const std::vector<InputMsg> msgs = {
        Rel{-32768, 32767},
        Abs{255, 65535, 0},
        Button{5, true},
        Wheel{-120, 120},
        Key{7, 0xE7, k_key_down | k_key_repeat},
        Mods{0xFF, 0x07},
        Enter{0, 32768, 1, 2, Point{2, 540}},
        Enter{k_side_none, 0, 0, 0, std::nullopt},
        Leave{3, 65535, Point{INT32_MIN, INT32_MAX}},
        Leave{k_side_none, 0, std::nullopt},
        ReleaseAll{3},
        Ping{0xDEADBEEF},
        InputState{6, 0},
        Screens{{ScreenRec{0, 65535, 1, -32768, 32767, 100}, ScreenRec{1, 1920, 1080, 0, 0, 150}}},
        Screens{},
        End{9},
        TextMsg{"merhaba dünya ✓"},
        TextMsg{""},
        ClipOffer{7, 100000, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
        ClipChunk{7, 12288, Bytes(k_max_chunk_bytes, 0xAB)},
        ClipChunk{7, 0, {}},
        ClipResult{7, true},
        Exits{{ExitRec{1, -1920, 0, 1920, 1080, 0, 1080}, ExitRec{3, 0, 0, 1, 1, INT32_MIN, INT32_MAX}}},
        Grants{Bytes(k_max_grants_bytes, '{')},
        Unknown{15},
        Unknown{0x45},
    };
    for (const auto& group : kvm_frame_batches(msgs)) {
        const Bytes bytes = kvm_frame_encode(42, 7000, group);
        auto decoded = kvm_frame_decode(bytes);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(decoded->seq(), 42u);
        EXPECT_EQ(decoded->ms(), 7000u);
        ASSERT_EQ(decoded->messages.size(), group.size());
        for (std::size_t i = 0; i < group.size(); ++i)
            EXPECT_EQ(decoded->messages[i], group[i]) << "kind " << int(input_msg_code(group[i]));
    }
}

TEST(KvmCodec, FramesAreLittleEndianWithNarrowAndWideLengths) {
    const std::vector<InputMsg> msgs = {Key{7, 0x04, k_key_down}, Rel{-2, 300}, Screens{{ScreenRec{0, 1920, 1080, -1, 0, 100}}},
                                        ClipResult{0x01020304, true}, Unknown{0x45}};
    const Bytes expected = {
        0x04, 0x03, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00,                   // seq, ms
        0x05, 0x04, 0x07, 0x04, 0x00, 0x01,                               // key a down
        0x01, 0x04, 0xFE, 0xFF, 0x2C, 0x01,                               // rel
        0x0C, 0x0C, 0x01, 0x00, 0x80, 0x07, 0x38, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x64, 0x00,  // screens
        0x42, 0x05, 0x00, 0x04, 0x03, 0x02, 0x01, 0x01,                   // clip result, wide length
        0x45, 0x00, 0x00,                                                 // unknown wide kind
    };
    EXPECT_EQ(kvm_frame_encode(0x01020304, 16, msgs), expected);
    EXPECT_EQ(kvm_frame_header(1, 2, Bytes{9, 8}), (Bytes{1, 2, 9, 8}));
}

struct DecodeCase {
    const char* name;
    Bytes frame;
    const char* error;  // nullptr: decodes
    std::vector<InputMsg> messages = {};
};

TEST(KvmCodec, HostileFramesAreRefusedWithTheCodecsText) {
    // Fills a frame to exactly `total` bytes with one wide unknown record.
    const auto frame_of_size = [](std::size_t total) { return frame_with(record(0x4F, total - 8 - 3)); };
    const Bytes exits30 = [] {
        Bytes p{2, 30};
        for (int i = 0; i < 2; ++i) {
            Bytes slot(30, 0xEE);
            slot[0] = 1;
            for (int b = 1; b < 25; ++b) slot[b] = 0;
            slot[1] = static_cast<std::uint8_t>(10 + i);  // x
            p.insert(p.end(), slot.begin(), slot.end());
        }
        return p;
    }();
    const std::vector<DecodeCase> cases = {
        {"7 bytes", Bytes(7, 0), "short header"},
        {"8 bytes", Bytes(8, 0), nullptr, {}},
        {"16,448 bytes", frame_of_size(16'448), nullptr, {Unknown{0x4F}}},
        {"16,449 bytes", frame_of_size(16'449), "too large"},
        {"narrow header cut", frame_with({0x05}), "short len"},
        {"wide header cut", frame_with({0x41, 0x00}), "short len"},
        {"payload past the end", frame_with({0x05, 0x04, 0x07, 0x04}), "short payload"},
        {"wide payload past the end", frame_with({0x41, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), "short payload"},
        {"key of 3 bytes", frame_with(record_of(5, {7, 4, 0})), "short"},
        {"key of 5 bytes", frame_with(record_of(5, {7, 4, 0, 1, 0x99})), nullptr, {Key{7, 4, 1}}},
        {"rel of 3 bytes", frame_with(record(1, 3)), "short"},
        {"abs of 4 bytes", frame_with(record(2, 4)), "short"},
        {"button of 1 byte", frame_with(record(3, 1)), "short"},
        {"button down as any non-zero", frame_with(record_of(3, {2, 0x80})), nullptr, {Button{2, true}}},
        {"release all empty", frame_with(record(9, 0)), "short"},
        {"ping of 3 bytes", frame_with(record(10, 3)), "short"},
        {"input state of 2 bytes", frame_with(record(11, 2)), "short"},
        {"end empty", frame_with(record(13, 0)), "short"},
        {"enter of 4 bytes", frame_with(record(7, 4)), "short"},
        {"enter of 9 bytes, no point", frame_with(record_of(7, {1, 0, 0x80, 3, 4, 9, 9, 9, 9})), nullptr,
         {Enter{1, 0x8000, 3, 4, std::nullopt}}},
        {"enter of 12 bytes, no point", frame_with(record(7, 12)), nullptr, {Enter{0, 0, 0, 0, std::nullopt}}},
        {"enter of 13 bytes, with point",
         frame_with(record_of(7, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80})), nullptr,
         {Enter{0, 0, 0, 0, Point{-1, INT32_MIN}}}},
        {"leave of 2 bytes", frame_with(record(8, 2)), "short"},
        {"leave of 10 bytes, no point", frame_with(record(8, 10)), nullptr, {Leave{0, 0, std::nullopt}}},
        {"leave of 11 bytes, with point", frame_with(record(8, 11)), nullptr, {Leave{0, 0, Point{0, 0}}}},
        {"screens empty", frame_with(record(12, 0)), "short"},
        {"screens count 17", frame_with(record_of(12, concat({{17}, Bytes(17 * 11, 0)}))), "screens"},
        {"screens count 2, one record", frame_with(record_of(12, concat({{2}, Bytes(11, 0)}))), "short"},
        {"screens count 0", frame_with(record_of(12, {0})), nullptr, {Screens{}}},
        {"exits of 1 byte", frame_with(record_of(67, {0})), "short"},
        {"exits count 65", frame_with(record_of(67, concat({{65, 25}, Bytes(65 * 25, 0)}))), "exits"},
        {"exits record size 24", frame_with(record_of(67, concat({{1, 24}, Bytes(24, 0)}))), "exits"},
        {"exits count 2, one record", frame_with(record_of(67, concat({{2, 25}, Bytes(25, 0)}))), "short"},
        {"exits in 30-byte slots", frame_with(record_of(67, exits30)), nullptr,
         {Exits{{ExitRec{1, 10, 0, 0, 0, 0, 0}, ExitRec{1, 11, 0, 0, 0, 0, 0}}}}},
        {"text cut inside a character", frame_with(record_of(14, {'a', 0xC3})), "utf8"},
        {"text with an overlong form", frame_with(record_of(14, {0xC0, 0x80})), "utf8"},
        {"text with a surrogate", frame_with(record_of(14, {0xED, 0xA0, 0x80})), "utf8"},
        {"text above U+10FFFF", frame_with(record_of(14, {0xF4, 0x90, 0x80, 0x80})), "utf8"},
        {"clip offer of 16 bytes", frame_with(record(64, 16)), "short"},
        {"clip chunk of 7 bytes", frame_with(record(65, 7)), "chunk"},
        {"clip chunk of 12,297 bytes", frame_with(record(65, 12'297)), "chunk"},
        {"clip result of 4 bytes", frame_with(record(66, 4)), "short"},
        {"clip result accepted as any non-zero", frame_with(record_of(66, {1, 0, 0, 0, 0x10})), nullptr,
         {ClipResult{1, true}}},
        {"grants of 4,097 bytes", frame_with(record(68, 4'097)), "grants"},
        {"unknown kinds are skipped",
         frame_with(concat({record(0, 3), record(15, 0), record(63, 1), record(69, 300), record(100, 255),
                            record(255, 1), record_of(10, {1, 0, 0, 0})})),
         nullptr,
         {Unknown{0}, Unknown{15}, Unknown{63}, Unknown{69}, Unknown{100}, Unknown{255}, Ping{1}}},
        {"an error after good records loses them", frame_with(concat({record_of(10, {1, 0, 0, 0}), record(5, 3)})), "short"},
    };
    for (const DecodeCase& c : cases) {
        auto got = kvm_frame_decode(c.frame);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().code, c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(got->messages, c.messages) << c.name;
        }
    }
}

TEST(KvmCodec, EncodingCutsListsTextsAndDataToTheirLimits) {
    const auto one = [](const InputMsg& m) {
        Bytes out;
        input_ev_encode(m, out);
        auto decoded = kvm_frame_decode(frame_with(out));
        EXPECT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(out.size(), input_ev_encoded_size(m));
        return std::pair{out, decoded ? decoded->messages.at(0) : InputMsg{}};
    };

    auto [screens_bytes, screens] = one(Screens{std::vector<ScreenRec>(20, ScreenRec{1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(screens_bytes[1], 1 + 16 * 11);  // 8-bit length
    EXPECT_EQ(screens_bytes[2], 16);
    EXPECT_EQ(std::get<Screens>(screens).screens.size(), 16u);

    std::string long_text;
    for (int i = 0; i < 150; ++i) long_text += "é";  // 300 bytes
    auto [text_bytes, text] = one(TextMsg{long_text});
    EXPECT_EQ(std::get<TextMsg>(text).text, long_text.substr(0, 254));
    EXPECT_EQ(text_bytes[1], 254);
    auto [ascii_bytes, ascii] = one(TextMsg{std::string(300, 'x')});
    EXPECT_EQ(std::get<TextMsg>(ascii).text.size(), 255u);
    // An ill-formed text is cut before its first bad byte, so what is sent always decodes.
    auto [bad_bytes, bad] = one(TextMsg{std::string("ok\xFFno")});
    EXPECT_EQ(std::get<TextMsg>(bad).text, "ok");

    auto [exits_bytes, exits] = one(Exits{std::vector<ExitRec>(70, ExitRec{2, 1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(exits_bytes[3], 64);
    EXPECT_EQ(exits_bytes[4], 25);
    EXPECT_EQ(std::get<Exits>(exits).exits.size(), 64u);

    auto [chunk_bytes, chunk] = one(ClipChunk{1, 0, Bytes(13'000, 1)});
    EXPECT_EQ(chunk_bytes[0], 65);
    EXPECT_EQ(chunk_bytes[1] | (chunk_bytes[2] << 8), 8 + 12'288);  // 16-bit length
    EXPECT_EQ(std::get<ClipChunk>(chunk).data.size(), k_max_chunk_bytes);

    auto [grants_bytes, grants] = one(Grants{Bytes(5'000, 'g')});
    EXPECT_EQ(std::get<Grants>(grants).bytes.size(), k_max_grants_bytes);

    auto [unknown_bytes, unknown] = one(Unknown{0x4A});
    EXPECT_EQ(unknown_bytes, (Bytes{0x4A, 0, 0}));
    EXPECT_EQ(unknown, InputMsg{Unknown{0x4A}});
}

TEST(KvmCodec, BatchesStartANewFrameBeforeTheLimit) {
    const ClipChunk chunk{1, 0, Bytes(k_max_chunk_bytes, 7)};
    std::vector<InputMsg> msgs = {Key{7, 4, 1}, chunk, ClipChunk{1, 12288, Bytes(k_max_chunk_bytes, 8)}, Key{7, 4, 0}};
    const auto frames = kvm_frame_batches(msgs);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 2u);  // key and the first chunk
    EXPECT_EQ(frames[1].size(), 2u);  // the second chunk starts a new frame

    // 16,384 bytes exactly stay in one frame; one byte more opens a second.
    const std::size_t grants_record = 3 + 4096;
    std::vector<InputMsg> fill;
    std::size_t size = 8;
    while (size + grants_record <= k_frame_fill_size) {
        fill.push_back(Grants{Bytes(4096, 1)});
        size += grants_record;
    }
    const std::size_t left = k_frame_fill_size - size;
    fill.push_back(Grants{Bytes(left - 3, 2)});
    EXPECT_EQ(kvm_frame_batches(fill).size(), 1u);
    EXPECT_EQ(kvm_frame_encode(1, 1, fill).size(), k_frame_fill_size);
    fill.push_back(Ping{1});
    EXPECT_EQ(kvm_frame_batches(fill).size(), 2u);

    EXPECT_TRUE(kvm_frame_batches({}).empty());
    for (const auto& group : kvm_frame_batches(msgs)) EXPECT_TRUE(kvm_frame_decode(kvm_frame_encode(1, 0, group)));
}

TEST(KvmCodec, HellosAtAndPastTheirLimits) {
    const InputHello hello{1, k_hello_controllable | k_hello_clipboard, {ScreenRec{0, 1920, 1080, 0, 0, 100}}};
    const Bytes bytes = kvm_hello_encode(hello);
    EXPECT_EQ(bytes.size(), 16u);
    EXPECT_EQ(kvm_hello_decode(bytes), hello);

    auto two = kvm_hello_decode(Bytes{9, 0xFF});
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (InputHello{9, 0xFF, {}}));  // the version is the caller's to check
    auto one = kvm_hello_decode(Bytes{1});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, "hello");

    // 16,442 bytes decode; one more is too large.
    const auto hello_of_size = [](std::size_t total) { return concat({{1, 0}, record(0x4F, total - 2 - 3)}); };
    EXPECT_TRUE(kvm_hello_decode(hello_of_size(16'442)));
    auto large = kvm_hello_decode(hello_of_size(16'443));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().code, "too large");

    // A first record of another kind gives no screens; a bad record fails the hello.
    auto ping_first = kvm_hello_decode(concat({{1, 0}, record(10, 4), Bytes(bytes.begin() + 2, bytes.end())}));
    ASSERT_TRUE(ping_first);
    EXPECT_TRUE(ping_first->screens.empty());
    auto bad = kvm_hello_decode(concat({{1, 0}, record_of(12, {17})}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "screens");
}

}  // namespace codec_test
}  // namespace velorn::core::kvm::input
