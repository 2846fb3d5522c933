// Replies read on a GLib loop's thread for the requests made there, beside requests of other threads,
// against the real server and hostile ones on loopback; hostile replies read on the runtime's worker.

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "core/src/redis/client.hpp"
#include "platform/linux/glib_fd_watch.hpp"
#include "platform/linux/main_context.hpp"
#include "tests/redis/fake_server.hpp"
#include "tests/redis/redis_env.hpp"

namespace redis_loop_test {

namespace cr = velorn::core::redis;
using redis_test_env::FakeServer;
using redis_test_env::wait;

// A GLib main loop on a thread of its own, as the GTK thread runs one.
class LoopThread {
  public:
    LoopThread() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        m_thread = std::thread([this, &started] {
            g_main_context_push_thread_default(m_context);
            started.set_value(std::this_thread::get_id());
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        m_id = id.get();
    }
    ~LoopThread() {
        // The quit runs on the loop: made from here, it would be lost if the thread had not yet entered
        // g_main_loop_run (which marks the loop running again), and the join would wait forever.
        post([loop = m_loop] { g_main_loop_quit(loop); });
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    std::thread::id id() const { return m_id; }
    std::shared_ptr<velorn::platform::LoopFdWatch> watch() const { return velorn::platform::glib_fd_watch(m_context); }
    void post(std::function<void()> fn) const { velorn::platform::invoke_on(m_context, std::move(fn)); }
    // Runs `fn` on the loop's thread and waits until it ran.
    void run(std::function<void()> fn) const {
        std::promise<void> ran;
        post([&] {
            fn();
            ran.set_value();
        });
        ran.get_future().wait();
    }

  private:
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
    std::thread::id m_id;
};

struct Answer {
    velorn::Result<cr::Reply> reply = velorn::fail("test_wait", "no answer");
    std::thread::id thread;
};

// Requests `commands` one after the other, each once the one before is answered, from the loop's
// thread, or (without a loop) at once from the thread that gave the answer before; the answers and
// the threads that gave them.
std::future<std::vector<Answer>> chain(const LoopThread* loop, const cr::Client& c, std::vector<cr::Command> commands) {
    struct Run {
        const LoopThread* loop;
        cr::Client client;
        std::vector<cr::Command> commands;
        std::vector<Answer> answers;
        std::promise<std::vector<Answer>> done;
        void next(const std::shared_ptr<Run>& self) {
            if (answers.size() == commands.size()) return done.set_value(std::move(answers));
            client.query(commands[answers.size()]).on_ready([self](const auto& joined) {
                Answer a;
                a.thread = std::this_thread::get_id();
                if (joined) a.reply = *joined;
                self->answers.push_back(std::move(a));
                if (!self->loop) return self->next(self);
                self->loop->post([self] { self->next(self); });
            });
        }
    };
    auto run = std::make_shared<Run>(Run{loop, c, std::move(commands), {}, {}});
    auto answers = run->done.get_future();
    if (loop) {
        loop->post([run] { run->next(run); });
    } else {
        run->next(run);
    }
    return answers;
}

std::future<std::vector<Answer>> chain(const LoopThread& loop, const cr::Client& c, std::vector<cr::Command> commands) {
    return chain(&loop, c, std::move(commands));
}

std::vector<cr::Command> echoes(const std::string& tag, int n) {
    std::vector<cr::Command> out;
    for (int i = 0; i < n; ++i) out.push_back({"ECHO", tag + std::to_string(i)});
    return out;
}

std::vector<Answer> within(std::future<std::vector<Answer>> f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no answers in time");
    return f.get();
}

cr::Client connect(cr::ConnectOptions o, const LoopThread& loop,
                   std::shared_ptr<velorn::platform::LoopFdWatch> watch = nullptr) {
    o.loop = watch ? std::move(watch) : loop.watch();
    auto c = wait(cr::Client::connect_single(std::move(o), redis_test_env::runtime()));
    if (!c) throw std::runtime_error("connect: " + c.error().text());
    return *c;
}

cr::Client connect_worker(cr::ConnectOptions o) {
    auto c = wait(cr::Client::connect_single(std::move(o), redis_test_env::runtime()));
    if (!c) throw std::runtime_error("connect: " + c.error().text());
    return *c;
}

void expect_echoes(const std::vector<Answer>& got, const std::string& tag) {
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].reply) << tag << i << ": " << got[i].reply.error().text();
        EXPECT_EQ(got[i].reply->str, tag + std::to_string(i));
    }
}

TEST(RedisLoopReader, LoopRequestsAreAnsweredOnTheLoopAndInterleaveWithOtherThreads) {
    REDIS_SERVERS_OR_SKIP();
    LoopThread loop;
    auto c = connect(redis_test_env::plain_options(), loop);

    // Alone, every reply after the first is read on the loop's thread.
    const auto alone = within(chain(loop, c, echoes("a", 40)));
    expect_echoes(alone, "a");
    for (std::size_t i = 1; i < alone.size(); ++i) EXPECT_EQ(alone[i].thread, loop.id()) << "reply " << i;

    // Two pages' chains on the loop and a caller on another thread at once: each gets its own replies.
    auto first = chain(loop, c, echoes("p", 300));
    auto second = chain(loop, c, echoes("q", 300));
    for (int i = 0; i < 300; ++i) {
        auto r = wait(c.query({"ECHO", "t" + std::to_string(i)}));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->str, "t" + std::to_string(i));
    }
    expect_echoes(within(std::move(first)), "p");
    expect_echoes(within(std::move(second)), "q");
    // Without a loop, each next request made from the worker as its reply is answered there.
    expect_echoes(within(chain(nullptr, connect_worker(redis_test_env::plain_options()), echoes("w", 300))), "w");

    // A value larger than the loop reads at once is finished by the runtime.
    const std::string big(300 * 1024 + 3, 'v');
    const auto large = within(chain(loop, c, {{"SET", "loop:big", big}, {"GET", "loop:big"}, {"ECHO", "after"}}));
    ASSERT_TRUE(large[1].reply) << large[1].reply.error().text();
    EXPECT_TRUE(large[1].reply->str == big);
    ASSERT_TRUE(large[2].reply);
    EXPECT_EQ(large[2].reply->str, "after");
}

// The server drops the lent connection under a chain of the loop's requests: each gets its own reply
// or "redis_io", and the connection comes back.
TEST(RedisLoopReader, ALoopChainThroughAReconnect) {
    REDIS_SERVERS_OR_SKIP();
    LoopThread loop;
    auto o = redis_test_env::plain_options();
    o.db = 14;  // how the kill below finds this connection among the server's clients (no other test's)
    auto c = connect(o, loop);
    auto killer = wait(cr::Client::connect_single(redis_test_env::plain_options(), redis_test_env::runtime()));
    ASSERT_TRUE(killer);
    EXPECT_EQ(within(chain(loop, c, echoes("a", 3)))[2].thread, loop.id());
    auto running = chain(loop, c, echoes("k", 300));
    auto clients = wait(killer->query({"CLIENT", "LIST", "TYPE", "normal"}));
    ASSERT_TRUE(clients);
    std::istringstream lines(clients->str);
    int killed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" db=14 ") == std::string::npos) continue;
        auto k = wait(killer->query({"CLIENT", "KILL", "ID", line.substr(3, line.find(' ') - 3)}));
        if (k) killed += static_cast<int>(k->integer);
    }
    EXPECT_EQ(killed, 1);
    const auto got = within(std::move(running));
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].reply) {
            EXPECT_EQ(got[i].reply->str, "k" + std::to_string(i));
        } else {
            EXPECT_EQ(got[i].reply.error().code, "redis_io") << got[i].reply.error().text();
        }
    }
    expect_echoes(within(chain(loop, c, echoes("z", 3))), "z");
}

// Once the loop is closed (before it ends), the replies it was to read are read by the runtime.
TEST(RedisLoopReader, AClosedLoopHandsTheRepliesBack) {
    REDIS_SERVERS_OR_SKIP();
    LoopThread loop;
    auto watch = loop.watch();
    auto c = connect(redis_test_env::plain_options(), loop, watch);
    const auto lent = within(chain(loop, c, echoes("a", 3)));
    EXPECT_EQ(lent[2].thread, loop.id());
    watch->close();
    // Its watch is gone: these are answered only if the runtime reads again.
    expect_echoes(within(chain(loop, c, echoes("b", 3))), "b");
}

// Hostile servers: replies cut into one-byte pieces, a reply nobody asked for, bad bytes, read on the
// loop and on the runtime's worker. The next request is made as soon as TWICE is answered (on the
// worker, from the thread that answered it), so what followed that answer must already have broken
// the connection: else the next request would be handed the reply nobody asked for.
TEST(RedisLoopReader, HostileRepliesOnTheLoopAndOnTheWorker) {
    struct Case {
        const char* name;
        std::string twice;  // the answer to TWICE
        bool bytewise;
        const char* code;  // the failure of TWICE's request, or none
        bool reconnects;
    };
    const Case cases[] = {
        {"one-byte pieces", "$5\r\ntwice\r\n", true, nullptr, false},
        {"a reply nobody asked for", "+twice\r\n+extra\r\n", false, nullptr, true},
        {"a push nobody asked for", "+twice\r\n>2\r\n+message\r\n+x\r\n", false, nullptr, false},
        {"bad bytes", "?bad\r\n", false, "redis_protocol", true},
        {"bad bytes after the reply", "+twice\r\n?bad\r\n", false, nullptr, true},
    };
    for (const bool on_loop : {true, false}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (on_loop ? " on the loop" : " on the worker"));
            FakeServer server([&](const std::vector<std::string>& words) -> std::string {
                if (words[0] == "TWICE") return k.twice;
                if (words[0] == "ECHO") return "$" + std::to_string(words[1].size()) + "\r\n" + words[1] + "\r\n";
                return "+PONG\r\n";
            });
            if (k.bytewise) server.answer_byte_by_byte();
            LoopThread loop;
            cr::ConnectOptions o;
            o.host = "127.0.0.1";
            o.port = server.port();
            auto c = on_loop ? connect(o, loop) : connect_worker(o);
            auto got = within(
                chain(on_loop ? &loop : nullptr, c, {{"PING"}, {"PING"}, {"TWICE"}, {"ECHO", "next"}, {"ECHO", "last"}}));
            EXPECT_EQ(got[1].thread == loop.id(), on_loop);
            if (k.code) {
                ASSERT_FALSE(got[2].reply);
                EXPECT_EQ(got[2].reply.error().code, k.code);
            } else {
                ASSERT_TRUE(got[2].reply) << got[2].reply.error().text();
                EXPECT_EQ(got[2].reply->str, "twice");
            }
            // The next requests get their own replies, on the same connection or a new one.
            ASSERT_TRUE(got[3].reply) << got[3].reply.error().text();
            EXPECT_EQ(got[3].reply->str, "next");
            ASSERT_TRUE(got[4].reply) << got[4].reply.error().text();
            EXPECT_EQ(got[4].reply->str, "last");
            EXPECT_EQ(server.accepted(), k.reconnects ? 2 : 1);
        }
    }
}

// A server that stops answering while the loop reads: the loop goes on with its other work, and the
// request fails with the time-out, or "redis_closed" when the session closes under it.
TEST(RedisLoopReader, AStalledServerLeavesTheLoopFree) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "timed out");
        FakeServer server([](const std::vector<std::string>& words) -> std::string {
            return words[0] == "STALL" ? "" : "+PONG\r\n";
        });
        LoopThread loop;
        cr::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        o.reply_timeout = std::chrono::milliseconds(close ? 60'000 : 300);
        auto c = connect(o, loop);
        auto got = chain(loop, c, {{"PING"}, {"PING"}, {"STALL"}});
        // The loop runs other work while the stalled request waits.
        while (server.requests() < 3) loop.run([] {});
        if (close) c.close();
        const auto answers = within(std::move(got));
        ASSERT_FALSE(answers[2].reply);
        EXPECT_EQ(answers[2].reply.error().code, close ? "redis_closed" : "redis_timeout");
        if (!close) {
            const auto again = within(chain(loop, c, {{"PING"}}));
            ASSERT_TRUE(again[0].reply) << again[0].reply.error().text();
            EXPECT_EQ(server.accepted(), 2);
        }
    }
}

}  // namespace redis_loop_test
