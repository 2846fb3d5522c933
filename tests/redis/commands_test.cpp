// The front end's Redis commands through the dispatcher, against the plain test server, and the
// session operations against TLS and the cluster.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/redis/keys.hpp"
#include "app/src/redis/sessions.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/redis/redis_env.hpp"
#include "tests/support/app_harness.hpp"

namespace redis_commands_test {

using nlohmann::json;
namespace ar = velorn::app::redis;

struct Expect {
    std::string command;
    json args;
    bool resolved;
    std::string answer;  // exact JSON, or with a trailing "*" a prefix of it
};

void check(velorn::test::AppHarness& h, const std::vector<Expect>& calls) {
    for (const auto& c : calls) {
        auto a = h.call(c.command, c.args.dump());
        EXPECT_EQ(a.resolved, c.resolved) << c.command << " " << c.args.dump() << " -> " << a.json;
        if (!c.answer.empty() && c.answer.back() == '*') {
            EXPECT_TRUE(a.json.starts_with(c.answer.substr(0, c.answer.size() - 1)))
                << c.command << " " << c.args.dump() << " -> " << a.json;
        } else {
            EXPECT_EQ(a.json, c.answer) << c.command << " " << c.args.dump();
        }
    }
}

json connect_args(const std::string& id, std::uint16_t port) {
    return {{"sessionId", id}, {"host", " redis://127.0.0.1/ "}, {"port", port}, {"username", "   "}, {"password", ""}};
}

TEST(RedisCommands, SessionsKeysValuesWritesAndErrors) {
    REDIS_SERVERS_OR_SKIP();
    velorn::test::AppHarness h;
    const std::string missing = "\"Redis oturumu bulunamadı\"";
    // Before any session: the checks that come before the lookup, and the lookup's own error.
    check(h, {
                 {"redis_types", {{"sessionId", "none"}, {"keys", json::array()}}, true, "{}"},
                 {"redis_command", {{"sessionId", "none"}, {"args", json::array()}}, false, "\"Komut yok\""},
                 {"redis_keys", {{"sessionId", "none"}, {"pattern", ""}}, false, missing},
                 {"redis_close", {{"sessionId", "none"}}, true, "null"},
                 {"redis_connect", {{"sessionId", "bad"}, {"host", "127.0.0.1"}, {"port", 1}}, false, "\"Bağlantı hatası: *"},
                 {"redis_connect", {{"sessionId", "bad"}, {"host", "127.0.0.1"}, {"port", 70000}}, false, "\"invalid args `port`*"},
                 {"redis_connect",
                  {{"sessionId", "bad"}, {"host", "127.0.0.1"}, {"port", 1}, {"cluster", true}, {"nodes", json::array({"10.0.0.6/"})}},
                  false, "\"Cluster kurulamadı: *"},
                 {"redis_connect", connect_args("s", env->plain), true, "null"},
             });
    check(h, {
                 {"redis_command", {{"sessionId", "s"}, {"args", json::array({"FLUSHDB"})}}, true, "\"OK\""},
                 {"redis_set", {{"sessionId", "s"}, {"key", "str"}, {"value", "v"}, {"ttl", 60}}, true, "null"},
                 {"redis_set", {{"sessionId", "s"}, {"key", "plain"}, {"value", "p"}, {"ttl", -5}}, true, "null"},
                 {"redis_set", {{"sessionId", "s"}, {"key", "k"}, {"value", "v"}, {"ttl", 1.5}}, false, "\"invalid args `ttl`*"},
                 {"redis_set", {{"sessionId", "s"}, {"key", "k"}, {"value", "v"}, {"ttl", "60"}}, false, "\"invalid args `ttl`*"},
                 {"redis_set", {{"sessionId", "s"}, {"key", "k"}, {"value", 5}}, false, "\"invalid args `value`*"},
                 {"redis_expire", {{"sessionId", "s"}, {"key", "str"}}, false, "\"invalid args `ttl`*"},
                 {"redis_expire", {{"sessionId", "s"}, {"key", "str"}, {"ttl", nullptr}}, false, "\"invalid args `ttl`*"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "plain"}}, true, R"({"keyType":"string","ttl":-1,"value":"p"})"},
                 {"redis_expire", {{"sessionId", "s"}, {"key", "plain"}, {"ttl", 30}}, true, "null"},
                 {"redis_expire", {{"sessionId", "s"}, {"key", "str"}, {"ttl", 0}}, true, "null"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "str"}}, true, R"({"keyType":"string","ttl":-1,"value":"v"})"},
                 {"redis_del", {{"sessionId", "s"}, {"key", "never-there"}}, true, "null"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "never-there"}}, true, R"({"keyType":"none","ttl":-2,"value":null})"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"HSET", "h", "a", "1", "b", "2"}}}, true, "2"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "h"}}, true, R"({"keyType":"hash","ttl":-1,"value":{"a":"1","b":"2"}})"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"ZADD", "z", "1.5", "m1", "+inf", "m2"}}}, true, "2"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "z"}}, true,
                  R"({"keyType":"zset","ttl":-1,"value":[{"member":"m1","score":1.5},{"member":"m2","score":null}]})"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"RPUSH", "l", "x", "y"}}}, true, "2"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "l"}}, true, R"({"keyType":"list","ttl":-1,"value":["x","y"]})"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"XADD", "st", "1-1", "f", "v"}}}, true, "\"1-1\""},
                 {"redis_get", {{"sessionId", "s"}, {"key", "st"}}, true, R"({"keyType":"stream","ttl":-1,"value":null})"},
                 {"redis_command", {{"sessionId", "s"}, {"args", json::array({"ping"})}}, true, "\"PONG\""},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"GET", "missing"}}}, true, "null"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"INCR", "n"}}}, true, "1"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"NOSUCH", "x"}}}, false, "\"ERR unknown command*"},
                 {"redis_command", {{"sessionId", "s"}, {"args", {"LPUSH", "str", "x"}}}, false, "\"WRONGTYPE*"},
                 {"redis_set", {{"sessionId", "s"}, {"key", " a1"}, {"value", "crlf\r\n*1\r\n$8\r\nFLUSHALL\r\n"}}, true, "null"},
                 {"redis_get", {{"sessionId", "s"}, {"key", " a1"}}, true,
                  R"({"keyType":"string","ttl":-1,"value":"crlf\r\n*1\r\n$8\r\nFLUSHALL\r\n"})"},
                 {"redis_keys", {{"sessionId", "s"}, {"pattern", " a*"}}, true, R"([" a1"])"},
                 {"redis_keys", {{"sessionId", "s"}, {"pattern", " \t "}}, true,
                  R"([" a1","h","l","n","plain","st","str","z"])"},
                 {"redis_types", {{"sessionId", "s"}, {"keys", {"h", "z", "nokey", "h"}}}, true,
                  R"({"h":"hash","nokey":"none","z":"zset"})"},
                 {"redis_keys", {{"sessionId", "s"}}, false, "\"invalid args `pattern`*"},
                 {"redis_types", {{"sessionId", "s"}, {"keys", "h"}}, false, "\"invalid args `keys`*"},
             });
    // A value that is not UTF-8 reads with replacement characters.
    check(h, {
                 {"redis_command", {{"sessionId", "s"}, {"args", {"EVAL", "return redis.call('SET', KEYS[1], '\\255ok')", "1", "raw"}}},
                  true, "\"OK\""},
                 {"redis_get", {{"sessionId", "s"}, {"key", "raw"}}, true, "{\"keyType\":\"string\",\"ttl\":-1,\"value\":\"\xEF\xBF\xBDok\"}"},
             });
    // A failed opening under a used id leaves the old session working; closing twice is no error.
    check(h, {
                 {"redis_connect", {{"sessionId", "s"}, {"host", "127.0.0.1"}, {"port", 1}}, false, "\"Bağlantı hatası: *"},
                 {"redis_command", {{"sessionId", "s"}, {"args", json::array({"PING"})}}, true, "\"PONG\""},
                 {"redis_close", {{"sessionId", "s"}}, true, "null"},
                 {"redis_close", {{"sessionId", "s"}}, true, "null"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "h"}}, false, missing},
                 {"redis_set", {{"sessionId", "s"}, {"key", "h"}, {"value", "v"}}, false, missing},
                 {"redis_command", {{"sessionId", "s"}, {"args", json::array()}}, false, "\"Komut yok\""},
             });
}

template <class T>
velorn::Result<T> run(boost::asio::awaitable<velorn::Result<T>> task) {
    return redis_test_env::wait(velorn::core::ctx::spawn_on(redis_test_env::runtime(), std::move(task)));
}

ar::RedisState make_state(bool with_ca) {
    ar::RedisState::Options o;
    o.runtime = redis_test_env::runtime();
    o.connect_timeout = std::chrono::seconds(5);
    o.reply_timeout = std::chrono::seconds(5);
    if (with_ca) o.extra_ca = redis_test_env::test_ca();
    return ar::RedisState(std::move(o));
}

TEST(RedisSessions, TlsModesThroughTheSessionTable) {
    REDIS_SERVERS_OR_SKIP();
    struct Case {
        std::string host;
        std::optional<std::string> tls;
        bool with_ca;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"rediss://localhost", std::nullopt, true, true},
                                           {"rediss://localhost", std::nullopt, false, false},
                                           {"127.0.0.2", "Verify", true, false},
                                           {"127.0.0.2", " insecure ", false, true}}) {
        auto state = make_state(c.with_ca);
        ar::ConnectParams p;
        p.host = c.host;
        p.port = env->tls;
        p.tls = c.tls;
        auto opened = run(ar::redis_open_session(state, "t", p));
        EXPECT_EQ(opened.has_value(), c.ok) << c.host << " " << (opened ? "" : opened.error().text());
        if (!opened) {
            EXPECT_TRUE(opened.error().text().starts_with("Bağlantı hatası: ")) << opened.error().text();
            EXPECT_FALSE(ar::redis_session_conn(state, "t"));
        } else {
            EXPECT_EQ(run(ar::redis_raw_command(state, "t", {"PING"}))->dump(), "\"PONG\"");
        }
    }
}

TEST(RedisSessions, ClusterListingWalksEveryPrimary) {
    REDIS_SERVERS_OR_SKIP();
    auto state = make_state(false);
    ar::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = env->cluster[0];
    p.cluster = true;
    p.nodes = {"127.0.0.1:" + std::to_string(env->cluster[2]), "", " redis://127.0.0.1 "};
    ASSERT_TRUE(run(ar::redis_open_session(state, "c", p)));
    for (auto port : env->cluster) {
        // Flush each node through its own single-node session.
        ar::ConnectParams one;
        one.host = "127.0.0.1";
        one.port = port;
        ASSERT_TRUE(run(ar::redis_open_session(state, "node", one)));
        ASSERT_TRUE(run(ar::redis_raw_command(state, "node", {"FLUSHALL"})));
    }
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back("user:" + std::to_string(i));
        ASSERT_TRUE(run(ar::redis_write(state, "c", {"SET", keys.back(), "v"})));
    }
    std::sort(keys.begin(), keys.end());
    auto listed = run(ar::redis_scan_keys(state, "c", ""));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, keys);
    auto one_node = run(ar::redis_scan_keys(state, "node", "*"));
    ASSERT_TRUE(one_node);
    EXPECT_LT(one_node->size(), keys.size());  // the keys really are spread over the nodes

    auto types = run(ar::redis_key_types(state, "c", {"user:1", "user:2", "nokey"}));
    ASSERT_TRUE(types);
    EXPECT_EQ(types->size(), 3u);
    EXPECT_EQ(types->at("user:2"), "string");
    EXPECT_EQ(types->at("nokey"), "none");
    auto value = run(ar::redis_read_value(state, "c", "user:7"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"keyType":"string","ttl":-1,"value":"v"})");
}

TEST(RedisSessions, ListingStopsNearTheLimitWithoutCuttingABatch) {
    REDIS_SERVERS_OR_SKIP();
    auto state = make_state(false);
    ar::ConnectParams p;
    p.host = "localhost";
    p.port = env->plain;
    p.db = 9;
    ASSERT_TRUE(run(ar::redis_open_session(state, "big", p)));
    ASSERT_TRUE(run(ar::redis_raw_command(state, "big", {"FLUSHDB"})));
    ASSERT_TRUE(run(ar::redis_raw_command(
        state, "big", {"EVAL", "for i=1,10000 do redis.call('SET', 'k'..i, i) end return 1", "0"})));
    auto listed = run(ar::redis_scan_keys(state, "big", "k*"));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_GE(listed->size(), ar::k_scan_limit);
    EXPECT_LT(listed->size(), 10000u);
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
    EXPECT_EQ(std::adjacent_find(listed->begin(), listed->end()), listed->end());
}

}  // namespace redis_commands_test
