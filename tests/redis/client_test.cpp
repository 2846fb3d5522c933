// The Redis client against real servers (plain, TLS, cluster) and hostile ones on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/src/redis/client.hpp"
#include "core/src/redis/routing.hpp"
#include "tests/redis/fake_server.hpp"
#include "tests/redis/redis_env.hpp"
#include "tests/support/child_process.hpp"

namespace redis_client_test {

namespace cr = velorn::core::redis;
using redis_test_env::wait;
using cr::Reply;

cr::Client connect(cr::ConnectOptions o) {
    auto c = wait(cr::Client::connect_single(std::move(o), redis_test_env::runtime()));
    if (!c) throw std::runtime_error("connect: " + c.error().text());
    return *c;
}

Reply must(const cr::Client& c, cr::Command cmd) {
    auto r = wait(c.query(cmd));
    if (!r) throw std::runtime_error(cmd[0] + ": " + r.error().text());
    return *r;
}

TEST(RedisClient, HostileValuesAndKeysRoundTripUnchanged) {
    REDIS_SERVERS_OR_SKIP();
    auto c = connect(redis_test_env::plain_options());
    const std::vector<std::string> values = {
        std::string("nul\0byte", 8),
        "crlf\r\n*1\r\n$8\r\nFLUSHALL\r\n",
        "\xFF\xFE invalid utf-8 \xC0",
        "",
        std::string(5 * 1024 * 1024 + 7, 'x'),  // arrives over many reads
    };
    must(c, {"SET", "sentinel", "kept"});
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string key = "k\r\n" + std::to_string(i) + std::string("\0", 1);
        must(c, {"SET", key, values[i]});
        const Reply got = must(c, {"GET", key});
        EXPECT_EQ(got.kind, Reply::Kind::Bulk);
        EXPECT_TRUE(got.str == values[i]) << "value " << i;
    }
    EXPECT_EQ(must(c, {"GET", "sentinel"}).str, "kept");  // nothing injected ran
}

TEST(RedisClient, ManyCallersOnOneConnectionEachGetTheirOwnReply) {
    REDIS_SERVERS_OR_SKIP();
    auto c = connect(redis_test_env::plain_options());
    std::vector<velorn::core::ctx::Pending<velorn::Result<Reply>>> pending;
    for (int i = 0; i < 300; ++i) pending.push_back(c.query({"ECHO", "payload-" + std::to_string(i)}));
    for (int i = 0; i < 300; ++i) {
        auto r = wait(pending[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->str, "payload-" + std::to_string(i));
    }
    // An error reply fails only its own caller, also one nested in an array.
    auto bad = wait(c.query({"NOSUCHCOMMAND"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "redis_server");
    EXPECT_TRUE(bad.error().text().starts_with("ERR unknown command")) << bad.error().text();
    must(c, {"SET", "str", "v"});
    auto nested = wait(c.query({"EVAL", "return {1, redis.pcall('LPUSH', KEYS[1], 'x')}", "1", "str"}));
    ASSERT_FALSE(nested);
    EXPECT_TRUE(nested.error().text().starts_with("WRONGTYPE")) << nested.error().text();
    EXPECT_EQ(must(c, {"PING"}).str, "PONG");
}

// Requests are written by the thread that makes them: callers on several threads, while the server
// drops the connection under them, each get the reply to their own request or a failure, never
// another's, and the connection comes back.
TEST(RedisClient, CallersOnSeveralThreadsThroughAReconnectEachGetTheirOwnReply) {
    REDIS_SERVERS_OR_SKIP();
    auto o = redis_test_env::plain_options();
    // How the killer below finds this connection among the server's clients: a database no other test
    // of this server uses (the assistant's Redis jobs use 11, the sessions 9 and 12, the loop reader 14).
    o.db = 13;
    auto c = connect(o);
    auto killer = connect(redis_test_env::plain_options());
    constexpr int k_threads = 4;
    constexpr int k_each = 150;
    std::promise<void> halfway;
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < k_threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < k_each; ++i) {
                if (t == 0 && i == k_each / 3) halfway.set_value();
                const std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto r = wait(c.query({"ECHO", payload}));
                if (r) {
                    EXPECT_EQ(r->str, payload);
                } else {
                    EXPECT_EQ(r.error().code, "redis_io") << r.error().text();
                    ++failed;
                }
            }
        });
    }
    halfway.get_future().wait();
    // The list as the server sees it: one line per client, "id=N ... db=13 ...".
    std::istringstream clients(must(killer, {"CLIENT", "LIST", "TYPE", "normal"}).str);
    int killed = 0;
    for (std::string line; std::getline(clients, line);) {
        if (line.find(" db=13 ") == std::string::npos) continue;
        const std::string id = line.substr(3, line.find(' ') - 3);
        killed += static_cast<int>(must(killer, {"CLIENT", "KILL", "ID", id}).integer);
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(killed, 1);
    EXPECT_LT(failed.load(), k_threads * k_each);
    EXPECT_EQ(must(c, {"ECHO", "after"}).str, "after");
}

TEST(RedisClient, BlockingAndStateChangingRequestsLeaveTheSharedConnectionAnswering) {
    REDIS_SERVERS_OR_SKIP();
    auto c = connect(redis_test_env::plain_options());
    must(c, {"DEL", "queue", "db5", "nostream"});

    auto blocked = c.query({"BLPOP", "queue", "20"});
    // Blocking requests get their own connection, so "$" would race the XADD below.
    auto read_blocked = c.query({"XREAD", "BLOCK", "20000", "STREAMS", "nostream", "0-0"});
    EXPECT_EQ(must(c, {"PING"}).str, "PONG");  // answered while both block
    EXPECT_FALSE(blocked.is_ready());
    EXPECT_FALSE(read_blocked.is_ready());
    must(c, {"LPUSH", "queue", "job"});
    auto popped = wait(blocked);
    ASSERT_TRUE(popped) << popped.error().text();
    ASSERT_EQ(popped->elems.size(), 2u);
    EXPECT_EQ(popped->elems[1].str, "job");
    must(c, {"XADD", "nostream", "*", "f", "v"});
    EXPECT_TRUE(wait(read_blocked));

    // None of these changes what the shared connection does next.
    EXPECT_EQ(must(c, {"SELECT", "5"}).str, "OK");
    EXPECT_EQ(must(c, {"MULTI"}).str, "OK");
    EXPECT_EQ(must(c, {"SET", "db5", "v"}).str, "OK");  // not "QUEUED", and in database 0
    EXPECT_EQ(must(c, {"CLIENT", "REPLY", "OFF"}).kind, Reply::Kind::Nil);
    auto sub = must(c, {"SUBSCRIBE", "channel"});
    EXPECT_EQ(sub.kind, Reply::Kind::Array);
    EXPECT_EQ(must(c, {"HELLO", "3"}).kind, Reply::Kind::Map);
    EXPECT_EQ(must(c, {"MONITOR"}).str, "OK");
    EXPECT_EQ(must(c, {"QUIT"}).str, "OK");
    EXPECT_EQ(must(c, {"GET", "db5"}).str, "v");
    auto other_db = redis_test_env::plain_options();
    other_db.db = 5;
    EXPECT_EQ(must(connect(other_db), {"EXISTS", "db5"}).integer, 0);
}

TEST(RedisClient, AStalledServerHitsTheTimeOutsAndABrokenOneFailsCleanly) {
    REDIS_SERVERS_OR_SKIP();
    using redis_test_env::FakeServer;
    cr::ConnectOptions o;
    o.host = "127.0.0.1";
    o.reply_timeout = std::chrono::milliseconds(300);
    o.connect_timeout = std::chrono::milliseconds(300);
    {
        FakeServer stall("", FakeServer::After::Stall);
        o.port = stall.port();
        auto c = connect(o);
        auto first = c.query({"PING"});
        auto second = c.query({"PING"});
        for (auto* p : {&first, &second}) {
            auto r = wait(*p);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "redis_timeout");
        }
        auto again = wait(c.query({"PING"}));  // connects again, and times out again
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, "redis_timeout");

        auto tls = o;
        tls.tls = cr::Tls::Unverified;  // the handshake never completes
        auto opened = wait(cr::Client::connect_single(tls, redis_test_env::runtime()));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, "redis_timeout");

        auto login = o;
        login.password.emplace("secret");  // the log-in is never answered
        opened = wait(cr::Client::connect_single(login, redis_test_env::runtime()));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, "redis_timeout");
    }
    struct Case {
        std::string answer;
        std::string code;
    };
    for (const auto& bad : std::vector<Case>{{"$10\r\nabc", "redis_io"},
                                             {"?what\r\n", "redis_protocol"},
                                             {"+OK\r\n+EXTRA\r\n", "redis_protocol"}}) {
        FakeServer hostile(bad.answer, FakeServer::After::Close);
        o.port = hostile.port();
        o.reply_timeout = std::chrono::seconds(10);
        auto c = connect(o);
        auto r = wait(c.query({"GET", "k"}));
        if (bad.code == "redis_protocol" && r) continue;  // "+OK" answered; the extra line breaks the next
        ASSERT_FALSE(r) << bad.answer;
        EXPECT_TRUE(r.error().code == bad.code || r.error().code == "redis_io") << r.error().code;
    }
    o.port = 1;  // nothing listens
    auto refused = wait(cr::Client::connect_single(o, redis_test_env::runtime()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "redis_io");
}

// A reply that keeps coming for longer than the reply time-out is read whole, and so is the one behind
// it: the time-out is the server's silence, not the length of its answer. A reply that stops coming
// fails once the server has been silent for the time-out, with the one behind it.
TEST(RedisClient, AReplyStillComingOutlastsTheTimeOutAndOneThatStopsDoesNot) {
    using redis_test_env::FakeServer;
    const std::string value(4'000, 'v');
    const std::string whole = "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "stops halfway" : "keeps coming");
        const std::string answer = stops ? whole.substr(0, whole.size() / 2) : whole;
        FakeServer server([&](const std::vector<std::string>& words) {
            return words.at(0) == "GET" ? answer : std::string("+PONG\r\n");
        });
        cr::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        // The whole reply takes four times the time-out; a loaded machine stretches the gaps between
        // its pieces to a fraction of it.
        o.reply_timeout = std::chrono::seconds(1);
        auto c = connect(o);
        server.answer_in_pieces(100, std::chrono::milliseconds(100));
        auto slow = c.query({"GET", "k"});
        auto behind = c.query({"PING"});
        auto got = wait(slow);
        auto next = wait(behind);
        if (stops) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, "redis_timeout");
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().code, "redis_timeout");
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->str, value);
            ASSERT_TRUE(next) << next.error().text();
            EXPECT_EQ(next->str, "PONG");
        }
    }
}

// Bytes a server sends before it is asked anything answer nothing: the connection ends before the
// log-in (or the first request) is written, so neither can be taken as answered by them.
TEST(RedisClient, AServerThatSpeaksFirstIsRefused) {
    REDIS_SERVERS_OR_SKIP();
    const std::string tls_dir = env->ca_file.substr(0, env->ca_file.rfind('/'));
    struct Case {
        std::string greeting;
        std::string code;
        std::string text;
    };
    // A refusal at accept keeps the server's reason, as any server error does.
    const std::vector<Case> cases = {
        {"+OK\r\n", "redis_protocol", "protocol error: a reply nobody asked for"},
        {"-DENIED running in protected mode\r\n", "redis_server", "DENIED running in protected mode"},
        {"-ERR a\x01" "b\r\n-ERR second\r\n", "redis_server", "ERR a?b"},
    };
    for (const auto& c : cases) {
        auto server = velorn::test::ChildProcess::spawn(
            {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/redis/speaks_first.py",
             tls_dir + "/server.pem", tls_dir + "/server.key", c.greeting});
        ASSERT_TRUE(server) << server.error().text();
        auto first = (*server)->read_line(std::chrono::seconds(20));
        ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
        for (const bool login : {true, false}) {
            cr::ConnectOptions o;
            o.host = "127.0.0.1";
            o.port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
            o.tls = cr::Tls::Unverified;
            if (login) o.password.emplace("secret");
            auto opened = wait(cr::Client::connect_single(o, redis_test_env::runtime()));
            ASSERT_FALSE(opened) << c.greeting << " log-in " << login;
            EXPECT_EQ(opened.error().code, c.code);
            EXPECT_EQ(opened.error().text(), c.text);
            auto seen = (*server)->read_line(std::chrono::seconds(20));
            ASSERT_TRUE(seen) << seen.error().text();
            EXPECT_EQ(*seen, "received 0") << c.greeting << " log-in " << login;
        }
    }
}

// A server that was sent the password can send it back in its refusal of the log-in, in an error
// nobody asked for after it, or as an error's code word: none of it reaches the error, only a code
// word of the server's own. Without a password sent, a refused database keeps the server's text.
TEST(RedisClient, ALogInRefusalNeverCarriesThePasswordBack) {
    struct Case {
        const char* name;
        std::string password;  // empty: none sent
        int db;
        std::function<std::string(const std::string& last_word)> answer;  // to AUTH, or else to SELECT
        std::string text;
    };
    const std::string pw = "HUNTERtwo";
    const std::vector<Case> cases = {
        {"echoed after the code", pw, 0, [](const std::string& w) { return "-ERR unknown command `AUTH`, with args beginning with: `" + w + "`\r\n"; },
         "ERR the server refused the log-in"},
        {"echoed as the code", pw, 0, [](const std::string& w) { return "-" + w + " no\r\n"; }, "the server refused the log-in"},
        {"part of it as the code", pw, 0, [](const std::string&) { return std::string("-HUNTER no\r\n"); }, "the server refused the log-in"},
        {"after an answer", pw, 0, [](const std::string& w) { return "+OK\r\n-ERR " + w + "\r\n"; }, "ERR the server refused the log-in"},
        {"a real refusal", pw, 0, [](const std::string&) { return std::string("-WRONGPASS invalid username-password pair\r\n"); },
         "WRONGPASS the server refused the log-in"},
        {"a code inside the password", "TERRY", 0, [](const std::string&) { return std::string("-ERR invalid password\r\n"); },
         "ERR the server refused the log-in"},
        {"a code with digits and _", pw, 0, [](const std::string&) { return std::string("-AUTH_2FA required\r\n"); },
         "AUTH_2FA the server refused the log-in"},
        {"a password that is a code", "WRONGPASS", 0, [](const std::string&) { return std::string("-WRONGPASS no\r\n"); },
         "the server refused the log-in"},
        {"a database refused, no password", "", 3, [](const std::string&) { return std::string("-ERR DB index is out of range\r\n"); },
         "ERR DB index is out of range"},
        {"unasked after the database, no password", "", 3, [](const std::string&) { return std::string("+OK\r\n-LOADING busy\r\n"); },
         "LOADING busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis_test_env::FakeServer server([&](const std::vector<std::string>& words) -> std::string {
            const bool asked = !words.empty() && (words[0] == "AUTH" || (c.password.empty() && words[0] == "SELECT"));
            return asked ? c.answer(words.back()) : "+OK\r\n";
        });
        cr::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        if (!c.password.empty()) o.password.emplace(c.password);
        o.db = c.db;
        o.reply_timeout = std::chrono::seconds(10);
        auto opened = wait(cr::Client::connect_single(o, redis_test_env::runtime()));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, "redis_server");
        EXPECT_EQ(opened.error().text(), c.text);
        EXPECT_EQ(opened.error().text().find("HUNTER"), std::string::npos);
    }
}

TEST(RedisClient, TlsChecksTheCertificateAndTheHostName) {
    REDIS_SERVERS_OR_SKIP();
    struct Case {
        std::string host;
        cr::Tls tls;
        bool with_ca;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"localhost", cr::Tls::Verified, true, true},
        {"127.0.0.1", cr::Tls::Verified, true, true},
        {"127.0.0.1", cr::Tls::Verified, false, false},  // unknown CA
        {"127.0.0.2", cr::Tls::Verified, true, false},   // the certificate does not name it
        {"127.0.0.2", cr::Tls::Unverified, false, true},
        {"127.0.0.1", cr::Tls::Off, false, false},       // plain text to a TLS port
    };
    for (const auto& c : cases) {
        cr::ConnectOptions o;
        o.host = c.host;
        o.port = env->tls;
        o.tls = c.tls;
        o.connect_timeout = std::chrono::seconds(5);
        o.reply_timeout = std::chrono::seconds(2);
        if (c.with_ca) o.extra_ca = redis_test_env::test_ca();
        auto opened = wait(cr::Client::connect_single(o, redis_test_env::runtime()));
        if (c.ok) {
            ASSERT_TRUE(opened) << c.host << ": " << opened.error().text();
            EXPECT_EQ(must(*opened, {"PING"}).str, "PONG");
        } else if (opened) {
            EXPECT_FALSE(wait(opened->query({"PING"}))) << c.host;  // the plain case fails on first use
        } else {
            EXPECT_FALSE(opened.error().text().empty());
        }
    }
}

TEST(RedisClient, LogInAndDatabaseAreConnectionSettings) {
    REDIS_SERVERS_OR_SKIP();
    auto admin = connect(redis_test_env::plain_options());
    must(admin, {"ACL", "SETUSER", "tester", "on", ">p w:d\r\n", "~*", "&*", "+@all"});
    auto o = redis_test_env::plain_options();
    o.username = "tester";
    o.password.emplace("p w:d\r\n");
    o.db = 3;
    auto c = connect(o);
    EXPECT_EQ(must(c, {"ACL", "WHOAMI"}).str, "tester");
    must(c, {"SET", "in-db-3", "1"});
    EXPECT_EQ(must(admin, {"EXISTS", "in-db-3"}).integer, 0);
    o.password.emplace("wrong");
    auto refused = wait(cr::Client::connect_single(o, redis_test_env::runtime()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("WRONGPASS")) << refused.error().text();
}

// Cluster: keys on every primary, then a slot moved under the client (ASK while it migrates, MOVED
// once it has moved).
TEST(RedisCluster, RoutesByKeyAndFollowsAskAndMoved) {
    REDIS_SERVERS_OR_SKIP();
    ASSERT_EQ(env->cluster.size(), 3u);
    std::vector<cr::Client> nodes;
    std::vector<std::string> ids;
    for (auto port : env->cluster) {
        auto o = redis_test_env::plain_options();
        o.port = port;
        nodes.push_back(connect(o));
        must(nodes.back(), {"FLUSHALL"});
        ids.push_back(must(nodes.back(), {"CLUSTER", "MYID"}).str);
    }
    auto seed = redis_test_env::plain_options();
    seed.port = env->cluster[1];
    auto cluster = wait(cr::Client::connect_cluster({{"127.0.0.1", env->cluster[1]}}, seed, redis_test_env::runtime()));
    ASSERT_TRUE(cluster) << cluster.error().text();
    for (int i = 0; i < 60; ++i) must(*cluster, {"SET", "key:" + std::to_string(i), std::to_string(i)});
    for (auto& n : nodes) EXPECT_GT(must(n, {"DBSIZE"}).integer, 0);
    auto primaries = wait(cluster->primaries());
    ASSERT_TRUE(primaries);
    EXPECT_EQ(primaries->size(), 3u);

    // Move the slot of "moving" from its owner to the next node.
    const std::string key = "moving";
    must(*cluster, {"SET", key, "value"});
    const auto slot = std::to_string(cr::key_slot(key));
    std::size_t from = 0;
    for (; from < nodes.size(); ++from) {
        if (must(nodes[from], {"CLUSTER", "COUNTKEYSINSLOT", slot}).integer > 0) break;
    }
    ASSERT_LT(from, nodes.size());
    const std::size_t to = (from + 1) % nodes.size();
    must(nodes[to], {"CLUSTER", "SETSLOT", slot, "IMPORTING", ids[from]});
    must(nodes[from], {"CLUSTER", "SETSLOT", slot, "MIGRATING", ids[to]});
    must(nodes[from], {"MIGRATE", "127.0.0.1", std::to_string(env->cluster[to]), "", "0", "5000", "KEYS", key});
    EXPECT_EQ(must(*cluster, {"GET", key}).str, "value");  // ASK, then ASKING on the importing node
    for (auto& n : nodes) must(n, {"CLUSTER", "SETSLOT", slot, "NODE", ids[to]});
    EXPECT_EQ(must(*cluster, {"GET", key}).str, "value");  // MOVED, map refreshed
    must(*cluster, {"SET", key, "again"});
    EXPECT_EQ(must(nodes[to], {"GET", key}).str, "again");
}

}  // namespace redis_client_test
