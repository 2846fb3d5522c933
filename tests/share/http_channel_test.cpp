// The messages of a share's "http" channel: control messages read with their defaults, malformed
// ones ignored, frames read and cut into pieces.

#include "core/src/share/http_channel.hpp"

#include <gtest/gtest.h>

namespace velorn::core::share {
namespace http_channel_test {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(ShareHttpChannel, MalformedControlMessagesAreIgnored) {
    for (std::string_view text :
         {"", "[]", "null", "{}", "\"req\"", "{\"t\":1,\"id\":1}", "{\"t\":\"get\",\"id\":1}",
          "{\"t\":\"REQ\",\"id\":1}", "{\"t\":\"req\",\"id\":1", "{\"id\":3}", "{\"t\":\"req\",\"t\"",
          "\xff\xfe"}) {
        EXPECT_FALSE(read_control(text)) << text;
    }
}

TEST(ShareHttpChannel, ControlMessagesGetTheReadersDefaults) {
    auto bare = read_control(R"({"t":"req","id":7})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->type, ControlType::Req);
    EXPECT_EQ(bare->id, 7u);
    EXPECT_EQ(bare->method, "GET");
    EXPECT_EQ(bare->path, "/");
    EXPECT_TRUE(bare->headers.empty());
    EXPECT_EQ(bare->status, 101);
    EXPECT_EQ(bare->close_code, 1000);
    EXPECT_EQ(bare->message, "hata");

    struct IdCase {
        std::string id_json;
        std::uint32_t id;
    };
    for (const IdCase& c : std::vector<IdCase>{{"4294967297", 1},
                                               {"4294967295", 4294967295u},
                                               {"-1", 0},
                                               {"1.5", 0},
                                               {"\"9\"", 0},
                                               {"null", 0},
                                               {"18446744073709551615", 4294967295u}}) {
        auto got = read_control(R"({"t":"end","id":)" + c.id_json + "}");
        ASSERT_TRUE(got) << c.id_json;
        EXPECT_EQ(got->id, c.id) << c.id_json;
    }

    auto full = read_control(
        R"({"t":"req","id":2,"m":"PATCH","p":"api/x?y=1","h":[["a","1"],["b"],[3,"x"],["c","2","extra"],"d",{"e":"f"}],"extra":true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->method, "PATCH");
    EXPECT_EQ(full->path, "/api/x?y=1");
    EXPECT_EQ(full->headers, (HeaderList{{"a", "1"}, {"c", "2"}}));

    auto ws_close = read_control(R"({"t":"ws-close","id":3,"code":4001})");
    ASSERT_TRUE(ws_close);
    EXPECT_EQ(ws_close->close_code, 4001);
    for (std::string_view bad : {"-5", "70000", "\"1000\"", "2.5"}) {
        auto got = read_control(std::string(R"({"t":"ws-close","id":3,"code":)") + std::string(bad) + "}");
        ASSERT_TRUE(got) << bad;
        EXPECT_EQ(got->close_code, 1000) << bad;
    }
    auto h_not_array = read_control(R"({"t":"ws","id":1,"h":{"a":"b"},"p":5})");
    ASSERT_TRUE(h_not_array);
    EXPECT_TRUE(h_not_array->headers.empty());
    EXPECT_EQ(h_not_array->path, "/");
}

TEST(ShareHttpChannel, WritersPutKeysInOrderAndReadBack) {
    EXPECT_EQ(control_req(5, "POST", "/up", {{"content-type", "text/plain"}}),
              R"({"t":"req","id":5,"m":"POST","p":"/up","h":[["content-type","text/plain"]]})");
    EXPECT_EQ(control_res(5, 200, {{"x", "1"}, {"x", "2"}}),
              R"({"t":"res","id":5,"s":200,"h":[["x","1"],["x","2"]]})");
    EXPECT_EQ(control_err(5, "Hedef yanıt vermedi"), R"({"t":"err","id":5,"msg":"Hedef yanıt vermedi"})");
    EXPECT_EQ(control_ws_close(9), R"({"t":"ws-close","id":9,"code":1000})");
    EXPECT_EQ(control_ws(9, "/sock", {}), R"({"t":"ws","id":9,"p":"/sock","h":[]})");
    EXPECT_EQ(control_plain(ControlType::End, 4294967295u), R"({"t":"end","id":4294967295})");
    EXPECT_EQ(control_plain(ControlType::Cancel, 1), R"({"t":"cancel","id":1})");
    EXPECT_EQ(control_plain(ControlType::WsOk, 1), R"({"t":"ws-ok","id":1})");

    // A header value that is not UTF-8 (a hostile target) still makes a message.
    auto odd = control_res(1, 200, {{"x", std::string("\xff\xfe", 2)}});
    auto back = read_control(odd);
    ASSERT_TRUE(back) << odd;
    EXPECT_EQ(back->headers.size(), 1u);
}

TEST(ShareHttpChannel, FramesAreReadAndCutIntoPieces) {
    EXPECT_FALSE(read_frame(bytes_of({0, 0, 0})));
    EXPECT_FALSE(read_frame(bytes_of({0, 0, 0, 1})));
    EXPECT_FALSE(read_frame(bytes_of({3, 0, 0, 0, 1, 9})));
    const auto empty_message = bytes_of({1, 0, 0, 0, 42});
    auto empty = read_frame(empty_message);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, FrameKind::WsBinary);
    EXPECT_EQ(empty->id, 42u);
    EXPECT_TRUE(empty->payload.empty());
    const auto text_message = bytes_of({2, 0xff, 0xfe, 0x01, 0x00, 'h', 'i'});
    auto big_id = read_frame(text_message);
    ASSERT_TRUE(big_id);
    EXPECT_EQ(big_id->id, 0xfffe0100u);
    EXPECT_EQ(std::string(big_id->payload.begin(), big_id->payload.end()), "hi");

    struct CutCase {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    for (const CutCase& c : std::vector<CutCase>{{0, {}},
                                                 {1, {1}},
                                                 {16'384, {16'384}},
                                                 {16'385, {16'384, 1}},
                                                 {40'000, {16'384, 16'384, 7'232}},
                                                 {20'000, {16'384, 3'616}}}) {
        std::vector<std::uint8_t> payload(c.size);
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        auto frames = frame_pieces(FrameKind::Body, 77, payload);
        ASSERT_EQ(frames.size(), c.pieces.size()) << c.size;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto f = read_frame(frames[i]);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->kind, FrameKind::Body);
            EXPECT_EQ(f->id, 77u);
            EXPECT_EQ(f->payload.size(), c.pieces[i]) << c.size << " piece " << i;
            joined.insert(joined.end(), f->payload.begin(), f->payload.end());
        }
        EXPECT_EQ(joined, payload) << c.size;
    }

    // A text is cut between its characters: each piece is a message the other end decodes alone.
    struct TextCase {
        std::string text;
        std::vector<std::size_t> pieces;
    };
    const std::string a(16'383, 'a');
    for (const TextCase& c : std::vector<TextCase>{{a + "b" + "\xc3\xbc", {16'384, 2}},
                                                   {a + "\xc3\xbc", {16'383, 2}},
                                                   {a.substr(1) + "\xe2\x82\xac", {16'382, 3}},
                                                   {a.substr(2) + "\xf0\x9f\x98\x80", {16'381, 4}},
                                                   {a.substr(3) + std::string(8, '\x80'), {16'384, 4}}}) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        auto frames = frame_pieces(FrameKind::WsText, 5, bytes);
        ASSERT_EQ(frames.size(), c.pieces.size()) << c.text.size();
        std::string joined;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            auto f = read_frame(frames[i]);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->payload.size(), c.pieces[i]) << c.text.size() << " piece " << i;
            joined.append(f->payload.begin(), f->payload.end());
        }
        EXPECT_EQ(joined, c.text);
    }
}

}  // namespace http_channel_test
}  // namespace velorn::core::share
