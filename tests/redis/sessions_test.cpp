// The session operations against TLS and the cluster, and the listing limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/src/redis/keys.hpp"
#include "app/src/redis/sessions.hpp"
#include "core/src/base/listing_limits.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/redis/fake_server.hpp"
#include "tests/redis/redis_env.hpp"

namespace redis_sessions_test {

namespace ar = velorn::app::redis;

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
        ASSERT_TRUE(run(ar::redis_raw_command(state, "c", {"SET", keys.back(), "v"})));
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

// Where the listing stops, exactly: after the page that reaches the limit, that page whole (a server
// of pages of known sizes, whose cursor would go on).
TEST(RedisSessions, ListingStopsAfterThePageThatReachesTheLimit) {
    using redis_test_env::FakeServer;
    struct Case {
        std::size_t page;
        std::size_t listed;
        int requests;
    };
    const Case cases[] = {
        {700, 3500, 5},
        {1000, ar::k_scan_limit, 3},
        {ar::k_scan_limit - 1, 2 * (ar::k_scan_limit - 1), 2},
        {ar::k_scan_limit + 1, ar::k_scan_limit + 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pages of " + std::to_string(c.page));
        int seen = 0;
        FakeServer server([&](const std::vector<std::string>& words) {
            if (words.size() < 2 || words[0] != "SCAN") return std::string("-ERR unexpected\r\n");
            const auto cursor = std::to_string(++seen);
            std::string out = "*2\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n*" +
                              std::to_string(c.page) + "\r\n";
            for (std::size_t i = 0; i < c.page; ++i) {
                const auto name = "k" + cursor + "-" + std::to_string(i);
                out += "$" + std::to_string(name.size()) + "\r\n" + name + "\r\n";
            }
            return out;
        });
        auto state = make_state(false);
        ar::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = server.port();
        ASSERT_TRUE(run(ar::redis_open_session(state, "pages", p)));
        auto listed = run(ar::redis_scan_keys(state, "pages", "*"));
        ASSERT_TRUE(listed) << listed.error().text();
        std::vector<std::string> want;
        for (int page = 1; page <= c.requests; ++page)
            for (std::size_t i = 0; i < c.page; ++i) want.push_back("k" + std::to_string(page) + "-" + std::to_string(i));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listed->size(), c.listed);
        EXPECT_TRUE(*listed == want);
        EXPECT_EQ(server.requests(), c.requests);
    }
}

// Servers whose SCAN never comes back to cursor 0: the listing ends with what was gathered. Past the
// steps a listing may take, the server fails the request, which would fail the whole listing.
TEST(RedisSessions, ListingEndsOnAServerThatNeverFinishes) {
    using redis_test_env::FakeServer;
    const auto scan_reply = [](const std::string& cursor, const std::vector<std::string>& names) {
        std::string out = "*2\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n*" +
                          std::to_string(names.size()) + "\r\n";
        for (const auto& n : names) out += "$" + std::to_string(n.size()) + "\r\n" + n + "\r\n";
        return out;
    };
    struct Case {
        const char* name;
        std::function<std::string(std::uint64_t cursor)> next;  // the cursor answered to the one sent
        std::vector<std::string> names;                         // each step's page
        std::vector<std::string> listed;
        int requests;
    };
    const std::vector<Case> cases{
        {"new cursors, empty pages", [](std::uint64_t c) { return std::to_string(c + 1); }, {}, {}, int(ar::k_scan_steps)},
        {"the same cursor again", [](std::uint64_t) { return std::string("7"); }, {"a"}, {"a"}, 2},
    };
    for (const auto& c : cases) {
        int seen = 0;
        FakeServer server([&](const std::vector<std::string>& words) {
            if (words.size() < 2 || words[0] != "SCAN" || ++seen > int(ar::k_scan_steps)) return std::string("-ERR endless\r\n");
            return scan_reply(c.next(std::stoull(words[1])), c.names);
        });
        auto state = make_state(false);
        ar::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = server.port();
        ASSERT_TRUE(run(ar::redis_open_session(state, "hostile", p))) << c.name;
        auto listed = run(ar::redis_scan_keys(state, "hostile", "*"));
        EXPECT_EQ(listed.value_or(std::vector<std::string>{"failed"}), c.listed)
            << c.name << ": " << (listed ? "" : listed.error().text());
        EXPECT_EQ(server.requests(), c.requests) << c.name;
    }
}

// One SCAN page may name any number of keys (COUNT is a hint): a page past the bounds of a listing
// fails the listing instead of handing the page all of it.
TEST(RedisSessions, AScanPagePastTheListingBoundsFails) {
    using redis_test_env::FakeServer;
    struct Case {
        const char* name;
        std::size_t names, name_bytes;
        bool lists;
    };
    const velorn::ListingLimits bounds;
    const Case cases[] = {
        {"as many names as a listing holds", bounds.entries, 8, true},
        {"one name more", bounds.entries + 1, 8, false},
        {"names just past the bound", 2, bounds.name_bytes / 2 + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before it is asked for: a server that took longer than the reply time-out to say
        // anything (as a busy machine would make this one while it built the reply) times out.
        std::string page = "*2\r\n$1\r\n0\r\n*" + std::to_string(c.names) + "\r\n";
        for (std::size_t i = 0; i < c.names; ++i) {
            const auto n = std::to_string(i);
            page += "$" + std::to_string(c.name_bytes) + "\r\n" + std::string(c.name_bytes - n.size(), 'k') + n + "\r\n";
        }
        FakeServer server([&](const std::vector<std::string>& words) {
            return words[0] == "SCAN" ? page : std::string("+OK\r\n");
        });
        auto state = make_state(false);
        ar::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = server.port();
        ASSERT_TRUE(run(ar::redis_open_session(state, "hostile", p)));
        auto listed = run(ar::redis_scan_keys(state, "hostile", "*"));
        if (c.lists) {
            ASSERT_TRUE(listed) << listed.error().text();
            EXPECT_EQ(listed->size(), c.names);
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().text(), ar::k_scan_too_many);
        }
    }
}

// Reads and writes started from one thread without waiting (as the GTK thread starts them), on two
// sessions at once: every answer is its own request's, and each session's writes, and its reads,
// answer in the order they were sent.
TEST(RedisSessions, CommandsStartedTogetherOnTwoSessionsEachGetTheirOwnAnswer) {
    REDIS_SERVERS_OR_SKIP();
    auto state = make_state(false);
    for (const char* id : {"a", "b"}) {
        ar::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = env->plain;
        p.db = 12;
        ASSERT_TRUE(run(ar::redis_open_session(state, id, p)));
    }
    constexpr int k_each = 200;
    // Per session and kind (0: write, 1: read): the answers in the order they came, with their index.
    std::map<std::pair<std::string, int>, std::vector<std::pair<int, std::string>>> got;
    std::mutex mutex;
    std::promise<void> all;
    int left = 4 * k_each;
    auto note = [&](const std::string& id, int kind, int i, std::string text) {
        std::lock_guard lock(mutex);
        got[{id, kind}].emplace_back(i, std::move(text));
        if (--left == 0) all.set_value();
    };
    for (int i = 0; i < k_each; ++i) {
        for (const std::string id : {"a", "b"}) {
            const std::string key = id + std::to_string(i);
            ar::redis_write_then(state, id, {"SET", key, "v" + key}, [&, id, i](velorn::Result<> r) {
                note(id, 0, i, r ? "OK" : r.error().text());
            });
            ar::redis_read_value_then(state, id, key, [&, id, i](velorn::Result<nlohmann::ordered_json> v) {
                note(id, 1, i, v ? v->dump() : v.error().text());
            });
        }
    }
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (const std::string id : {"a", "b"}) {
        for (int kind : {0, 1}) {
            const auto& answers = got[{id, kind}];
            ASSERT_EQ(answers.size(), std::size_t{k_each});
            for (int i = 0; i < k_each; ++i) {
                const auto& [index, text] = answers[static_cast<std::size_t>(i)];
                EXPECT_EQ(index, i);
                const std::string key = id + std::to_string(i);
                EXPECT_EQ(text, kind == 0 ? "OK" : R"({"keyType":"string","ttl":-1,"value":"v)" + key + R"("})");
            }
        }
    }
}

// A server that never answers: the call returns at once and the answer is the time-out. When the last
// holder drops the application's table (as at exit, off the worker), its sessions are closed on the
// worker before the drop returns: a request still waiting has its answer by then. The sessions are on a
// one-worker runtime, as the application's are.
TEST(RedisSessions, ASilentServerTimesOutAndDroppingTheTableEndsWhatStillWaits) {
    REDIS_SERVERS_OR_SKIP();
    redis_test_env::FakeServer silent("", redis_test_env::FakeServer::After::Stall);
    std::string error;
    auto worker = velorn::core::ctx::Runtime::start({.thread_name = "redis-test-one", .workers = 1}, &error);
    ASSERT_TRUE(worker) << error;
    std::promise<std::thread::id> worker_id;
    boost::asio::post(worker->handle().io(), [&] { worker_id.set_value(std::this_thread::get_id()); });
    const auto worker_thread = worker_id.get_future().get();
    ar::RedisState::Options o;
    o.runtime = worker->handle();
    o.connect_timeout = std::chrono::seconds(5);
    o.reply_timeout = std::chrono::milliseconds(500);
    auto state = ar::make_redis_state(o);
    ar::ConnectParams p;
    p.host = "127.0.0.1";
    p.port = silent.port();
    ASSERT_TRUE(run(ar::redis_open_session(*state, "s", p)));

    struct Answer {
        velorn::Result<> result;
        std::thread::id thread;
    };
    auto write = [&](std::promise<Answer>& answer) {
        ar::redis_write_then(*state, "s", {"SET", "k", "v"}, [&answer](velorn::Result<> r) {
            answer.set_value({std::move(r), std::this_thread::get_id()});
        });
    };
    std::promise<Answer> timed;
    write(timed);
    auto first = timed.get_future();
    EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // nothing waited here
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto a = first.get();
    ASSERT_FALSE(a.result);
    EXPECT_EQ(a.result.error().code, "redis_timeout");

    o.reply_timeout = std::chrono::seconds(60);  // never reached here
    o.drop_wait = std::chrono::seconds(60);       // a loaded machine's worker still comes to it
    auto waits = ar::make_redis_state(o);
    state.reset();
    state = std::move(waits);
    ASSERT_TRUE(run(ar::redis_open_session(*state, "s", p)));
    // The worker is held while another thread drops the table: the drop may not end (or destroy
    // anything) before the worker has closed the sessions, so the waiting request is answered first.
    std::promise<void> hold;
    boost::asio::post(worker->handle().io(), [held = hold.get_future().share()] { held.wait(); });
    std::atomic<bool> drop_returned{false};
    std::promise<std::pair<Answer, bool>> dropped;  // the answer, and whether the drop had returned by then
    ar::redis_write_then(*state, "s", {"SET", "k", "v"}, [&](velorn::Result<> r) {
        dropped.set_value({{std::move(r), std::this_thread::get_id()}, drop_returned.load()});
    });
    std::promise<void> drop_done;
    std::thread dropper([&, last = std::move(state)]() mutable {
        last.reset();
        drop_returned = true;
        drop_done.set_value();
    });
    // A drop that does not wait for the worker returns while it is held.
    auto returned = drop_done.get_future();
    EXPECT_EQ(returned.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    hold.set_value();
    dropper.join();
    auto [b, returned_first] = dropped.get_future().get();
    EXPECT_FALSE(returned_first);
    ASSERT_FALSE(b.result);
    EXPECT_EQ(b.result.error().code, "redis_closed");
    EXPECT_EQ(b.thread, worker_thread);
}

// A page's session bounds what one reply may hold, whatever the server announces: a value too large is
// refused from its length, and a reply of endless small elements once they pass the bound, rather
// than growing until the reply time-out.
TEST(RedisSessions, AReplyPastThePagesBoundFailsAsTooLarge) {
    const std::string many_small = "*4294967296\r\n" + [] {
        std::string s;
        for (int i = 0; i < 4'000'000; ++i) s += ":1\r\n";
        return s;
    }();
    for (const std::string& answer : {std::string("$300000000\r\n"), many_small}) {
        redis_test_env::FakeServer server(
            [&](const std::vector<std::string>& words) { return words.at(0) == "GET" ? answer : "+OK\r\n"; });
        ar::RedisState::Options o;
        o.runtime = redis_test_env::runtime();
        o.connect_timeout = std::chrono::seconds(5);
        o.reply_timeout = std::chrono::seconds(10);
        ar::RedisState state(std::move(o));
        ar::ConnectParams p;
        p.host = "127.0.0.1";
        p.port = server.port();
        ASSERT_TRUE(run(ar::redis_open_session(state, "s", p)));
        auto got = run(ar::redis_raw_command(state, "s", {"GET", "k"}));
        ASSERT_FALSE(got) << answer.substr(0, 16);
        EXPECT_EQ(got.error().code, "redis_reply_too_large") << answer.substr(0, 16) << got.error().text();
    }
}

}  // namespace redis_sessions_test
