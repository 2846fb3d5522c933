// Where a cluster's password goes: a plain seed may name nodes anywhere, but the password goes in
// clear only to the hosts the caller named.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/src/redis/client.hpp"
#include "tests/redis/fake_server.hpp"
#include "tests/redis/redis_env.hpp"

namespace cluster_login_test {

namespace cr = velorn::core::redis;
using redis_test_env::FakeServer;
using redis_test_env::wait;

// A cluster client that logs in as "app" with "cluster-secret", `seed` the one node it is given.
auto connect_through(const FakeServer& seed) {
    cr::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = seed.port();
    o.username = "app";
    o.password.emplace("cluster-secret");
    o.reply_timeout = std::chrono::seconds(5);
    return wait(cr::Client::connect_cluster({{"127.0.0.1", seed.port()}}, o, redis_test_env::runtime()));
}

TEST(RedisClusterLogin, APlainSeedCannotSendThePasswordToAnotherHost) {
    // The node the seed names lives on 127.0.0.2 and keeps whatever it is sent.
    FakeServer elsewhere("+OK\r\n", FakeServer::After::Stall, "127.0.0.2");
    // The seed accepts the log-in and says every slot is served by that node.
    const std::string slots =
        fmt::format("*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.2\r\n:{}\r\n", elsewhere.port());
    FakeServer seed([&slots](const std::vector<std::string>& words) {
        return words.at(0) == "AUTH" ? std::string("+OK\r\n") : slots;
    });

    auto cluster = connect_through(seed);
    ASSERT_TRUE(cluster) << cluster.error().text();
    for (const cr::Command& request : {cr::Command{"GET", "k"}, cr::Command{"BLPOP", "k", "1"}}) {
        auto r = wait(cluster->query(request));
        ASSERT_FALSE(r) << request[0];
        EXPECT_EQ(r.error().code, "redis_clear_login") << request[0] << ": " << r.error().text();
        EXPECT_NE(r.error().text().find("127.0.0.2"), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(elsewhere.received(), "");
    // The seed itself got the log-in: it keeps a request before it answers it, and the cluster was
    // made only once the log-in was answered.
    EXPECT_NE(seed.received().find("cluster-secret"), std::string::npos);
}

// A redirect is followed only to a node the slot map names: a seed that says it serves every slot and
// then redirects a request, by MOVED or by ASK, to a port of its host it never named gets nothing sent
// there, the password least of all; the request fails with the cluster's code and the address.
TEST(RedisClusterRedirects, ARedirectToANodeTheMapDoesNotNameIsNotFollowed) {
    for (const char* kind : {"MOVED", "ASK"}) {
        SCOPED_TRACE(kind);
        FakeServer unnamed("+OK\r\n", FakeServer::After::Stall);
        std::string slots;
        FakeServer seed([&](const std::vector<std::string>& words) {
            if (words.at(0) == "AUTH") return std::string("+OK\r\n");
            if (words.at(0) == "CLUSTER") return slots;
            return fmt::format("-{} 3999 127.0.0.1:{}\r\n", kind, unnamed.port());
        });
        slots = fmt::format("*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:{}\r\n", seed.port());

        auto cluster = connect_through(seed);
        ASSERT_TRUE(cluster) << cluster.error().text();
        auto r = wait(cluster->query({"GET", "k"}));
        ASSERT_FALSE(r) << (r->is_error() ? r->str : "a reply");
        EXPECT_EQ(r.error().code, "redis_cluster");
        EXPECT_EQ(r.error().text(), fmt::format("the cluster redirects to 127.0.0.1:{}, which its slot map does not name",
                                                unnamed.port()));
        EXPECT_EQ(unnamed.accepted(), 0);
        EXPECT_EQ(unnamed.received(), "");
    }
}

// A slot map names each of the 16,384 slots at most once: an answer of more ranges than that is no
// slot map (each range costs a pass over its slots, on the runtime every session shares).
TEST(RedisClusterSlots, AnAnswerOfMoreRangesThanSlotsIsRefused) {
    for (const std::size_t ranges : {std::size_t{16384}, std::size_t{16385}}) {
        std::string slots = fmt::format("*{}\r\n", ranges);
        for (std::size_t i = 0; i < ranges; ++i) slots += "*3\r\n:0\r\n:0\r\n*2\r\n$9\r\n127.0.0.1\r\n:7000\r\n";
        FakeServer seed(slots, FakeServer::After::Stall);
        cr::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = seed.port();
        o.reply_timeout = std::chrono::seconds(20);
        auto cluster = wait(cr::Client::connect_cluster({{"127.0.0.1", seed.port()}}, o, redis_test_env::runtime()));
        if (ranges == 16384) {
            EXPECT_TRUE(cluster) << cluster.error().text();
        } else {
            ASSERT_FALSE(cluster) << ranges;
            EXPECT_EQ(cluster.error().text(), "unexpected CLUSTER SLOTS answer");
        }
    }
}

TEST(RedisClusterLogin, NodesOnTheSeedsHostGetTheLogIn) {
    REDIS_SERVERS_OR_SKIP();
    ASSERT_EQ(env->cluster.size(), 3u);
    // A user of our own on every node: the default user stays as the other tests expect it.
    std::vector<cr::Client> nodes;
    for (auto port : env->cluster) {
        auto o = redis_test_env::plain_options();
        o.port = port;
        auto c = wait(cr::Client::connect_single(o, redis_test_env::runtime()));
        ASSERT_TRUE(c) << c.error().text();
        ASSERT_TRUE(wait(c->query({"ACL", "SETUSER", "login_test", "reset", "on", ">node-secret", "~*", "&*", "+@all"})));
        nodes.push_back(*c);
    }
    // The seed is named "localhost"; the nodes call themselves 127.0.0.1, the same host.
    cr::ConnectOptions o;
    o.host = "localhost";
    o.port = env->cluster[0];
    o.username = "login_test";
    o.password.emplace("node-secret");
    auto cluster =
        wait(cr::Client::connect_cluster({{"localhost", env->cluster[0]}}, o, redis_test_env::runtime()));
    ASSERT_TRUE(cluster) << cluster.error().text();
    for (int i = 0; i < 30; ++i) {
        const std::string key = "login:" + std::to_string(i);
        auto set = wait(cluster->query({"SET", key, "v"}));
        ASSERT_TRUE(set) << key << ": " << set.error().text();
        auto who = wait(cluster->query({"ACL", "WHOAMI"}));
        ASSERT_TRUE(who) << who.error().text();
        EXPECT_EQ(who->str, "login_test");
    }
    for (auto& n : nodes) EXPECT_TRUE(wait(n.query({"ACL", "DELUSER", "login_test"})));
}

}  // namespace cluster_login_test
