// The jsonl-v1 lines: hello, request, reply, event, and the cleaning of texts from programs.

#include <gtest/gtest.h>

#include "app/src/programs/bridge/bridge_messages.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::bridge {
namespace messages_test {

using OJson = nlohmann::ordered_json;

TEST(BridgeMessages, HelloKeepsTheTemplateOrderAndPlacesTheFixedMembers) {
    const auto hello = bridge_hello_msg(R"({"cmd":"hi","x":1})", "notes", DeviceIdentity{-7, "PC\nOne"});
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, R"({"cmd":"hi","proto_version":1,"x":1,"deviceId":"-7","deviceName":"PC One","programId":"notes"})");
    // A template's own programId keeps its place and carries the real id.
    EXPECT_EQ(*bridge_hello_msg(R"({"programId":"fake","y":2})", "notes", std::nullopt),
              R"({"cmd":"hello","proto_version":1,"programId":"notes","y":2})");
    EXPECT_FALSE(bridge_hello_msg(std::nullopt, "notes", std::nullopt));
}

TEST(BridgeMessages, HelloAnswers) {
    EXPECT_TRUE(bridge_hello_reply_check("{}"));
    EXPECT_TRUE(bridge_hello_reply_check(R"({"error":null})"));
    EXPECT_EQ(bridge_hello_reply_check(R"({"error":{}})").error().message, "program hello'yu reddetti");
    EXPECT_EQ(bridge_hello_reply_check("[1]").error().message, "hello yanıtı nesne değil");
    EXPECT_EQ(bridge_hello_reply_check("nope").error().message, "hello yanıtı JSON değil");
}

TEST(BridgeMessages, RequestLineAndItsParamsLimit) {
    EXPECT_EQ(*bridge_request_msg(1, "list", nullptr), "{\"id\":1,\"method\":\"list\",\"params\":{}}\n");
    // A text value of n bytes serialises to n + 2.
    EXPECT_TRUE(bridge_request_msg(2, "a", OJson(std::string(65'534, 'x'))));
    const auto over = bridge_request_msg(3, "a", OJson(std::string(65'535, 'x')));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (BridgeError{"too_large", "params en çok 64 KB"}));
    EXPECT_EQ(bridge_request_msg(4, "a", OJson(std::string("\xff"))).error().code, "bad_request");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeMessages, ReplyChecks) {
    struct Case {
        std::string line;
        std::string code;  // empty: a result
        std::string message;
    } cases[] = {
        {R"({"id":5,"result":null})", "", ""},
        {R"({"id":5,"error":null,"result":[1]})", "", ""},
        {R"({"id":5.0,"result":1})", "bad_response", "yanıt kimliği istekle uyuşmuyor"},
        {R"({"id":"5","result":1})", "bad_response", "yanıt kimliği istekle uyuşmuyor"},
        {R"({"id":6,"result":1})", "bad_response", "yanıt kimliği istekle uyuşmuyor"},
        {R"({"id":5})", "bad_response", "yanıtta result ya da error yok"},
        {R"({"id":5,"error":{"code":"busy"},"result":1})", "busy", ""},
        {R"({"id":5,"error":{"code":"db:locked","message":"a\tb\u0085c\nd\u007f"}})", "db:locked", "abc\nd"},
        {R"({"id":5,"error":{"code":"a b"}})", "bad_response", "error.code geçersiz"},
        {R"({"id":5,"error":"x"})", "bad_response", "error.code geçersiz"},
        {"[5]", "bad_response", "yanıt nesne değil"},
        {"{", "bad_response", "yanıt JSON değil"},
        // a result the application would copy on its way to the caller: nested past the reader's
        // limit it would overflow the stack there
        {R"({"id":5,"result":)" + nested(k_json_max_depth - 1) + "}", "", ""},
        {R"({"id":5,"result":)" + nested(400'000) + "}", "bad_response", "yanıt JSON değil"},
    };
    for (const auto& c : cases) {
        const auto r = bridge_reply_parse(c.line, 5);
        if (c.code.empty()) {
            EXPECT_TRUE(r) << c.line;
        } else {
            ASSERT_FALSE(r) << c.line;
            EXPECT_EQ(r.error(), (BridgeError{c.code, c.message})) << c.line;
        }
    }
    const std::string long_code(65, 'a');
    EXPECT_EQ(bridge_reply_parse(R"({"id":5,"error":{"code":")" + long_code + "\"}}", 5).error().code, "bad_response");
    const auto cut = bridge_reply_parse(R"({"id":5,"error":{"code":"e","message":")" + std::string(600, 'm') + "\"}}", 5);
    EXPECT_EQ(cut.error().message.size(), 500u);
}

TEST(BridgeMessages, ReplyOfExactlyTheLimitIsRead) {
    const std::string head = R"({"id":1,"result":")";
    const std::string at_limit = head + std::string(k_reply_limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), k_reply_limit);
    EXPECT_TRUE(bridge_reply_parse(at_limit, 1));
    EXPECT_EQ(bridge_reply_parse(at_limit + " ", 1).error().code, "too_large");
}

TEST(BridgeMessages, EventNames) {
    for (const char* ok : {"app_data_changed", "a"}) EXPECT_TRUE(bridge_event_msg(ok, nullptr)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "App", "1x", "a-b", std::string(33, 'a')})
        EXPECT_EQ(bridge_event_msg(bad, nullptr).error(), (BridgeError{"bad_request", "olay adı geçersiz"})) << bad;
    EXPECT_EQ(*bridge_event_msg("e", nullptr), "{\"event\":\"e\",\"params\":null}\n");
    EXPECT_EQ(bridge_event_msg("e", OJson(std::string(65'536, 'x'))).error().code, "too_large");
}

TEST(BridgeMessages, StripControlsCountsCharacters) {
    EXPECT_EQ(text_strip_controls("a\tb\nç\x7f", 10), "ab\nç");
    EXPECT_EQ(text_strip_controls("çççç", 2), "çç");
    EXPECT_EQ(text_strip_controls("abc", 0), "");
    EXPECT_EQ(device_name_clean(std::string(100, 'n') + "\t"), std::string(64, 'n'));
}

TEST(BridgeMessages, RequestIdsDiffer) {
    const auto a = bridge_next_request_id();
    EXPECT_LT(a, bridge_next_request_id());
}

}  // namespace messages_test
}  // namespace velorn::app::programs::bridge
