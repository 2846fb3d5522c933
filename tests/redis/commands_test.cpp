// The front end's Redis commands through the dispatcher, against the plain test server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "tests/redis/fake_server.hpp"
#include "tests/redis/redis_env.hpp"
#include "tests/support/app_harness.hpp"

namespace redis_commands_test {

using nlohmann::json;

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

// A value within the reply's bound whose JSON text would pass it (44 MiB of NUL bytes are 264 MiB of
// "\u0000") is refused as the reply bound refuses, not written out for the page.
TEST(RedisCommands, AReplyWhoseJsonWouldPassTheBoundIsRefused) {
    REDIS_SERVERS_OR_SKIP();
    velorn::test::AppHarness h;
    const std::string too_large = "\"Redis yanıtı çok büyük\"";
    check(h, {
                 {"redis_connect", connect_args("big", env->plain), true, "null"},
                 {"redis_command", {{"sessionId", "big"}, {"args", {"SETRANGE", "json-big", "46137343", "x"}}}, true, "46137344"},
                 {"redis_command", {{"sessionId", "big"}, {"args", {"GET", "json-big"}}}, false, too_large},
                 {"redis_get", {{"sessionId", "big"}, {"key", "json-big"}}, false, too_large},
                 {"redis_command", {{"sessionId", "big"}, {"args", {"DEL", "json-big"}}}, true, "1"},
                 {"redis_close", {{"sessionId", "big"}}, true, "null"},
             });
}

// A hash of a million fields reads in one pass, each field found through an index rather than by a
// scan of those before it (n² for n fields: about an hour here). Database 7 is this test's alone.
TEST(RedisCommands, AHashOfManyFieldsReads) {
    REDIS_SERVERS_OR_SKIP();
    velorn::test::AppHarness h;
    json args = connect_args("wide", env->plain);
    args["db"] = 7;
    // A thousand fields a call: a million calls of one took the server about half as long again.
    const std::string fill =
        "redis.call('DEL', KEYS[1]) for b = 0, 999 do local a = {} for i = 1, 1000 do local n = b * 1000 + i "
        "a[2 * i - 1] = n a[2 * i] = n end redis.call('HSET', KEYS[1], unpack(a)) end return 1";
    check(h, {
                 {"redis_connect", args, true, "null"},
                 {"redis_command", {{"sessionId", "wide"}, {"args", {"EVAL", fill, "1", "wide-hash"}}}, true, "1"},
             });
    auto a = h.call("redis_get", json{{"sessionId", "wide"}, {"key", "wide-hash"}}.dump());
    ASSERT_TRUE(a.resolved) << a.json.substr(0, 200);
    const json value = json::parse(a.json)["value"];
    EXPECT_EQ(value.size(), 1'000'000u);
    EXPECT_EQ(value["777777"], "777777");
    check(h, {
                 {"redis_command", {{"sessionId", "wide"}, {"args", {"DEL", "wide-hash"}}}, true, "1"},
                 {"redis_close", {{"sessionId", "wide"}}, true, "null"},
             });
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
                 // The assistant's jobs open "agent-{jobId}": the page neither opens a session there (the
                 // job's would replace it) nor reaches a job's.
                 {"redis_connect", connect_args("agent-7", env->plain), false,
                  "\"invalid args `sessionId` for command `redis_connect`: Oturum kimliği \\\"agent-\\\" ile "
                  "başlayamaz (asistan işlerine ayrılmış)\""},
                 {"redis_keys", {{"sessionId", "agent-7"}, {"pattern", ""}}, false, "\"invalid args `sessionId`*"},
                 {"redis_close", {{"sessionId", "agent-7"}}, false, "\"invalid args `sessionId`*"},
                 {"redis_get", {{"sessionId", "agent-7"}, {"key", "k"}}, false, "\"invalid args `sessionId`*"},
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
    // A value too large to be read on the GTK thread takes the runtime's road, with the same answers.
    const std::string large(200 * 1024, 'x');
    check(h, {
                 {"redis_set", {{"sessionId", "s"}, {"key", "large"}, {"value", large}}, true, "null"},
                 {"redis_get", {{"sessionId", "s"}, {"key", "large"}}, true,
                  R"({"keyType":"string","ttl":-1,"value":")" + large + "\"}"},
                 {"redis_set", {{"sessionId", "none"}, {"key", "large"}, {"value", large}}, false, missing},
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

// A close of an id whose connect is under way (the server has not answered its log-in yet) gives that
// connect up: the connection is not kept under the id, and the connect says so.
TEST(RedisCommands, ACloseWhileTheSessionConnectsKeepsNoSession) {
    std::promise<void> closed;
    auto let_go = closed.get_future().share();
    auto asked = std::make_shared<std::promise<void>>();
    auto log_in_came = asked->get_future();
    redis_test_env::FakeServer server([let_go, asked](const std::vector<std::string>& words) -> std::string {
        if (!words.empty() && words[0] == "AUTH") {
            asked->set_value();
            let_go.wait();
        }
        return "+OK\r\n";
    });
    velorn::test::AppHarness h;
    auto args = connect_args("held", server.port());
    args["password"] = "pw";
    velorn::shell::InvokeCall call;
    call.command = "redis_connect";
    call.window_label = "main";
    call.page_url = "velorn-app://localhost/index.html";
    call.headers = {{"origin", "velorn-app://localhost"}};
    call.body = args.dump();
    auto connecting = h.shell().begin(std::move(call));
    // The log-in has reached the server: the connect waits for its answer.
    ASSERT_EQ(log_in_came.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(h.call("redis_close", R"({"sessionId":"held"})").json, "null");
    closed.set_value();
    const auto connected = connecting.wait();
    EXPECT_FALSE(connected.resolved) << connected.json;
    const auto after = h.call("redis_command", R"({"sessionId":"held","args":["PING"]})");
    EXPECT_FALSE(after.resolved) << "a session was kept";
    EXPECT_EQ(after.json, "\"Redis oturumu bulunamadı\"");
}

}  // namespace redis_commands_test
