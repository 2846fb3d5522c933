// Pure rules of the Redis sessions: reply conversions, texts, TLS decision, host and node lists,
// cluster slots and which requests need a connection of their own.

#include <gtest/gtest.h>

#include <limits>

#include "app/src/redis/keys.hpp"
#include "app/src/redis/reply_json.hpp"
#include "app/src/redis/sessions.hpp"
#include "core/src/redis/cluster.hpp"
#include "core/src/redis/routing.hpp"

namespace redis_conversions_test {

namespace ar = velorn::app::redis;
namespace cr = velorn::core::redis;
using cr::Reply;
using Kind = Reply::Kind;
using J = nlohmann::ordered_json;

Reply dbl(double v) {
    Reply r;
    r.kind = Kind::Double;
    r.dbl = v;
    return r;
}

Reply boolean(bool v) {
    Reply r;
    r.kind = Kind::Boolean;
    r.boolean = v;
    return r;
}

Reply typed(Kind kind, std::string s) {
    Reply r;
    r.kind = kind;
    r.str = std::move(s);
    return r;
}

TEST(RedisReplyJson, ConvertsEveryKind) {
    const auto arr = [](std::vector<Reply> v) { return Reply::aggregate(Kind::Array, std::move(v)); };
    struct Case {
        Reply reply;
        std::string json;
    };
    const std::vector<Case> cases = {
        {Reply::nil(), "null"},
        {Reply::of_integer(-7), "-7"},
        {Reply::bulk("h\xC3\xA9\xFFy"), "\"h\xC3\xA9\xEF\xBF\xBDy\""},
        {Reply::simple("OK"), "\"OK\""},
        {dbl(1.5), "1.5"},
        {dbl(std::numeric_limits<double>::infinity()), "null"},
        {dbl(std::numeric_limits<double>::quiet_NaN()), "null"},
        {boolean(true), "true"},
        {typed(Kind::Verbatim, "text"), "\"text\""},
        {typed(Kind::BigNumber, "-123456789012345678901234567890"), "\"-123456789012345678901234567890\""},
        {Reply::aggregate(Kind::Set, {Reply::bulk("b"), Reply::bulk("a")}), "[\"b\",\"a\"]"},
        {Reply::aggregate(Kind::Attribute, {Reply::simple("k"), Reply::nil(), Reply::simple("x")}), "null"},
        {Reply::aggregate(Kind::Push, {Reply::simple("message")}), "null"},
        {Reply::error("ERR x"), "null"},
        // Map keys: text form when there is one, else compact JSON; a repeated key keeps its first
        // place and takes the later value.
        {Reply::aggregate(Kind::Map, {Reply::simple("z"), Reply::of_integer(1), arr({Reply::of_integer(1), Reply::of_integer(2)}),
                                      Reply::bulk("v"), Reply::of_integer(5), Reply::nil(), Reply::nil(), boolean(false),
                                      Reply::simple("z"), Reply::of_integer(9), typed(Kind::BigNumber, "12"), Reply::nil()}),
         R"({"z":9,"[1,2]":"v","5":null,"null":false,"\"12\"":null})"},
        {arr({arr({}), Reply::nil()}), "[[],null]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ar::redis_reply_to_json(c.reply).dump(), c.json);
        // Counted as it converts: within the bound the same JSON; a bound below its text refuses it.
        auto within = ar::redis_reply_to_json_within(Reply(c.reply));
        ASSERT_TRUE(within) << c.json;
        EXPECT_EQ(within->dump(), c.json);
        auto over = ar::redis_reply_to_json_within(Reply(c.reply), c.json.size() - 1);
        ASSERT_FALSE(over) << c.json;
        EXPECT_EQ(over.error().code, "redis_reply_too_large") << c.json;
    }
    // Escapes count: a text of control characters takes six bytes each.
    EXPECT_EQ(ar::json_text_bytes(std::string("\0\x1f\n\"\\a", 6)), 2u + 6 + 6 + 2 + 2 + 2 + 1);
    EXPECT_FALSE(ar::redis_reply_to_json_within(Reply::bulk(std::string(100, '\1')), 600));
    EXPECT_TRUE(ar::redis_reply_to_json_within(Reply::bulk(std::string(100, '\1')), 602));
}

TEST(RedisReplyJson, TextsOfReplies) {
    EXPECT_EQ(ar::redis_reply_text(Reply::of_integer(-3)), "-3");
    EXPECT_EQ(ar::redis_reply_text(dbl(3.0)), "3");
    EXPECT_EQ(ar::redis_reply_text(dbl(0.1)), "0.1");
    EXPECT_EQ(ar::redis_reply_text(dbl(1e21)), "1000000000000000000000");
    EXPECT_EQ(ar::redis_reply_text(dbl(-std::numeric_limits<double>::infinity())), "-inf");
    EXPECT_EQ(ar::redis_reply_text(Reply::nil()), std::nullopt);
    EXPECT_EQ(ar::redis_reply_text(boolean(true)), std::nullopt);
    EXPECT_EQ(ar::redis_reply_texts(Reply::aggregate(Kind::Array, {Reply::bulk("a"), Reply::nil(), Reply::of_integer(2)})),
              (std::vector<std::string>{"a", "", "2"}));
    EXPECT_TRUE(ar::redis_reply_texts(Reply::bulk("a")).empty());
}

TEST(RedisReplyJson, InvalidUtf8BecomesReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"},                  // a cut sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not a prefix
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ar::decode_lossy(in), out);
}

TEST(RedisReplyJson, SortedSetScores) {
    EXPECT_EQ(ar::score_json("1.5").dump(), "1.5");
    EXPECT_EQ(ar::score_json("-2e3").dump(), "-2000.0");
    for (const char* t : {"inf", "-inf", "+inf", "Infinity", "nan", "1e999"}) EXPECT_TRUE(ar::score_json(t).is_null()) << t;
    for (const char* t : {"", "abc", "1.5x", " 1", "++1", "0x10"}) EXPECT_EQ(ar::score_json(t), J(t)) << t;
}

TEST(RedisSessionRules, TlsModeFromWordAndHost) {
    using cr::Tls;
    struct Case {
        std::optional<std::string> word;
        bool scheme;
        std::string host;
        Tls expect;
    };
    const std::vector<Case> cases = {
        {" Verify-Full ", false, "localhost", Tls::Verified},
        {"verify_full", false, "localhost", Tls::Verified},
        {"Disabled", true, "10.0.0.5", Tls::Off},
        {"INSECURE", false, "localhost", Tls::Unverified},
        {"required", false, "localhost", Tls::Unverified},
        {"yes", false, "localhost", Tls::Off},
        {"yes", false, "10.0.0.5", Tls::Verified},
        {std::nullopt, true, "127.0.0.1", Tls::Verified},
        {std::nullopt, false, "LocalHost", Tls::Off},
        {std::nullopt, false, "127.9.9.9", Tls::Off},
        {std::nullopt, false, "[::1]", Tls::Off},
        {std::nullopt, false, "::1", Tls::Off},
        {"  ", false, "10.0.0.5", Tls::Verified},
        {std::nullopt, false, "128.0.0.1", Tls::Verified},
        {std::nullopt, false, "localhost.evil.example", Tls::Verified},
        {std::nullopt, false, "", Tls::Verified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ar::redis_tls_mode(c.word, c.scheme, c.host), c.expect) << c.word.value_or("<none>") << " " << c.host;
    }
}

TEST(RedisSessionRules, HostAndClusterNodes) {
    bool scheme = false;
    EXPECT_EQ(ar::normalise_host(" rediss://10.0.0.5/ ", scheme), "10.0.0.5");
    EXPECT_TRUE(scheme);
    EXPECT_EQ(ar::normalise_host("redis://rediss://h//", scheme), "rediss://h");
    EXPECT_FALSE(scheme);
    EXPECT_EQ(ar::normalise_host("10.0.0.5:6380", scheme), "10.0.0.5:6380");

    EXPECT_EQ(ar::cluster_node_urls("rediss", "10.0.0.5", 6379, {"10.0.0.6", " 10.0.0.7:7001 ", "", "rediss://10.0.0.5:6379"}),
              (std::vector<std::string>{"rediss://10.0.0.5:6379", "rediss://10.0.0.6:6379", "rediss://10.0.0.7:7001"}));
    EXPECT_EQ(cr::parse_node_address("127.0.0.1:7000"), (cr::NodeAddress{"127.0.0.1", 7000}));
    EXPECT_EQ(cr::parse_node_address("[::1]:7000"), (cr::NodeAddress{"::1", 7000}));
    for (const char* bad : {"h", "h:", "h:0", "h:65536", "h:7x", "10.0.0.6/:6379"}) {
        EXPECT_EQ(cr::parse_node_address(bad), std::nullopt) << bad;
    }
}

TEST(RedisSessionRules, WriteRequests) {
    using C = cr::Command;
    EXPECT_EQ(ar::set_command("k", "v", 60), (C{"SET", "k", "v", "EX", "60"}));
    for (auto ttl : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}, std::optional<std::int64_t>{-5}}) {
        EXPECT_EQ(ar::set_command("k", "v", ttl), (C{"SET", "k", "v"}));
    }
    EXPECT_EQ(ar::expire_command("k", 30), (C{"EXPIRE", "k", "30"}));
    EXPECT_EQ(ar::expire_command("k", 0), (C{"PERSIST", "k"}));
    EXPECT_EQ(ar::expire_command("k", -1), (C{"PERSIST", "k"}));
}

TEST(RedisRouting, SlotsHashTagsAndOwnConnections) {
    EXPECT_EQ(cr::key_slot("123456789"), 0x31C3 % 16384);
    EXPECT_EQ(cr::key_slot("foo"), 12182);
    EXPECT_EQ(cr::key_slot("{user1000}.following"), cr::key_slot("{user1000}.followers"));
    EXPECT_EQ(cr::key_slot("foo{}{bar}"), cr::key_slot("foo{}{bar}"));
    EXPECT_NE(cr::key_slot("foo{}{bar}"), cr::key_slot("bar"));  // an empty tag hashes the whole key
    EXPECT_EQ(cr::key_slot("foo{{bar}}zap"), cr::key_slot("{bar"));

    EXPECT_EQ(cr::routing_key({"GET", "k"}), "k");
    EXPECT_EQ(cr::routing_key({"PING"}), std::nullopt);
    EXPECT_EQ(cr::routing_key({"DBSIZE", "x"}), std::nullopt);
    EXPECT_EQ(cr::routing_key({"EVAL", "return 1", "1", "k"}), "k");
    EXPECT_EQ(cr::routing_key({"XREAD", "COUNT", "1", "STREAMS", "s", "0"}), "s");

    for (const cr::Command& c : std::vector<cr::Command>{{"blpop", "q", "0"}, {"SUBSCRIBE", "ch"}, {"Monitor"}, {"MULTI"},
                                                         {"select", "2"}, {"CLIENT", "REPLY", "OFF"}, {"HELLO", "3"},
                                                         {"QUIT"}, {"RESET"}, {"AUTH", "p"}, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}}) {
        EXPECT_TRUE(cr::needs_own_connection(c)) << c[0];
    }
    for (const cr::Command& c : std::vector<cr::Command>{{"GET", "k"}, {"XREAD", "STREAMS", "s", "0"}, {"PING"}, {}}) {
        EXPECT_FALSE(cr::needs_own_connection(c));
    }
    EXPECT_EQ(cr::replies_expected({"client", "reply", "off"}), 0u);
    EXPECT_EQ(cr::replies_expected({"CLIENT", "REPLY", "ON"}), 1u);
}

}  // namespace redis_conversions_test
