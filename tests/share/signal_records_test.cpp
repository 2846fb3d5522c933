// The ICE servers the front end asks for and the signalling payloads of service sharing, read the
// way both ends read them: leniently, never failing on a peer's payload.

#include "core/src/share/signal_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velorn::core::share {
namespace signal_records_test {

using nlohmann::json;

TEST(ShareSignalRecords, IceServersKeepNumberOrderAndTheirCredentials) {
    auto servers = p2p_ice_servers(json::parse(R"([
        {"urls":"turn:relay.example:3478?transport=udp","username":"u","credential":"c","extra":1},
        {"urls":"stun:stun.example:3478","username":"u2","credential":"c2"},
        {"urls":["turn:a","turn:b",5,null]},
        {"urls":{"x":"turn:c"},"username":null},
        {"urls":7,"username":"only-user"},
        ["turns:d:5349","ud","cd"],
        ["stun:e"],
        {"urls":""}
    ])"));
    ASSERT_TRUE(servers) << servers.error().text();
    struct Want {
        std::vector<std::string> urls;
        std::string username;
        std::string credential;
    };
    const std::vector<Want> want = {{{"turn:relay.example:3478?transport=udp"}, "u", "c"},
                                    {{"stun:stun.example:3478"}, "u2", "c2"},
                                    {{"turn:a", "turn:b"}, "", ""},
                                    {{}, "", ""},
                                    {{}, "only-user", ""},
                                    {{"turns:d:5349"}, "ud", "cd"},
                                    {{"stun:e"}, "", ""},
                                    {{""}, "", ""}};
    ASSERT_EQ(servers->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*servers)[i].urls, want[i].urls) << i;
        EXPECT_EQ((*servers)[i].username, want[i].username) << i;
        EXPECT_EQ((*servers)[i].credential, want[i].credential) << i;
    }
    EXPECT_TRUE(p2p_ice_servers(json::array())->empty());
}

TEST(ShareSignalRecords, IceServerShapesTheFrontEndNeverSendsAreRefused) {
    for (const char* text :
         {R"({})", R"("turn:a")", R"([{"username":"u"}])", R"([{"urls":"a","username":5}])",
          R"([{"urls":"a","credential":true}])", R"([[]])", R"([["a","b","c","d"]])", R"([7])"}) {
        auto got = p2p_ice_servers(json::parse(text));
        EXPECT_FALSE(got) << text;
    }
}

TEST(ShareSignalRecords, SignalsAndCandidatesReadEmptyOrAbsentWhatIsMissing) {
    auto full = p2p_read_signal(json::parse(R"({"type":"offer","session":"0123456789abcdef","sdp":"v=0"})"));
    EXPECT_EQ(full.type, "offer");
    EXPECT_EQ(full.session, "0123456789abcdef");
    EXPECT_EQ(full.sdp, "v=0");
    for (const char* text : {R"([1,2])", R"("offer")", R"(null)", R"({"type":1,"session":{},"sdp":[]})"}) {
        auto got = p2p_read_signal(json::parse(text));
        EXPECT_EQ(got.type + got.session + got.sdp, "") << text;
    }
    EXPECT_EQ(p2p_read_signal(json::parse(R"({"type":"OFFER"})")).type, "OFFER")
        << "read as written, compared exactly";

    struct Case {
        const char* payload;
        std::string candidate;
        std::optional<std::string> mid;
        std::optional<std::uint16_t> index;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})",
              "candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0},
             {R"({"candidate":"c","sdpMid":"","sdpMLineIndex":65536})", "c", "", 0},
             {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":-1})", "c", std::nullopt, std::nullopt},
             {R"({"candidate":"c","sdpMid":3,"sdpMLineIndex":1.5})", "c", std::nullopt, std::nullopt},
             {R"({"candidate":5,"sdpMLineIndex":"1"})", "", std::nullopt, std::nullopt},
             {R"({"sdpMLineIndex":18446744073709551615})", "", std::nullopt, 65535},
             {R"([{"candidate":"c"}])", "", std::nullopt, std::nullopt},
         }) {
        auto got = p2p_read_candidate(json::parse(c.payload));
        EXPECT_EQ(got.candidate, c.candidate) << c.payload;
        EXPECT_EQ(got.sdp_mid, c.mid) << c.payload;
        EXPECT_EQ(got.sdp_mline_index, c.index) << c.payload;
    }
}

TEST(ShareSignalRecords, PayloadsAreWrittenInTheirOrderAndReadBack) {
    EXPECT_EQ(signal_description("answer", "s1", "v=0\r\n").dump(),
              R"({"type":"answer","session":"s1","sdp":"v=0\r\n"})");
    EXPECT_EQ(signal_bye("s1").dump(), R"({"type":"bye","session":"s1"})");
    const auto bare = signal_ice("s1", {"candidate:2", std::nullopt, std::nullopt});
    EXPECT_EQ(
        bare.dump(),
        R"({"type":"ice","session":"s1","candidate":"candidate:2","sdpMid":null,"sdpMLineIndex":null})");
    auto back = p2p_read_candidate(json::parse(bare.dump()));
    EXPECT_FALSE(back.sdp_mid);
    EXPECT_FALSE(back.sdp_mline_index);
    const auto with = signal_ice("s1", {"candidate:3", "0", 1});
    EXPECT_EQ(with.dump(),
              R"({"type":"ice","session":"s1","candidate":"candidate:3","sdpMid":"0","sdpMLineIndex":1})");
}

}  // namespace signal_records_test
}  // namespace velorn::core::share
