// Redis jobs from acceptance to their end against the real servers (single, TLS, cluster): the three
// kinds and their argument rules, a read job that never sends a write nor changes data through a
// command the policy passes, the session gone after every
// job, and a time-out that shuts the job's connection while the server still holds the request.

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "app/src/agent/jobs/redis_job.hpp"
#include "app/src/agent/policy/policy.hpp"
#include "app/src/redis/keys.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/agent/agent_service.hpp"
#include "tests/redis/redis_env.hpp"

namespace velorn::app::agent::jobs {
namespace redis_job_test {

using nlohmann::json;
using nlohmann::ordered_json;
namespace ar = app::redis;

constexpr int k_db = 11;  // apart from the databases the Redis module's tests use (0, 3, 5, 9, 12, 13, 14)

template <class T>
Result<T> run(boost::asio::awaitable<Result<T>> task) {
    return redis_test_env::wait(core::ctx::spawn_on(redis_test_env::runtime(), std::move(task)));
}

std::shared_ptr<ar::RedisState> redis_state() {
    ar::RedisState::Options o;
    o.runtime = redis_test_env::runtime();
    o.connect_timeout = std::chrono::seconds(10);
    o.reply_timeout = std::chrono::seconds(20);
    o.own_connection_timeout = std::chrono::seconds(60);  // a blocking request gives up after this
    o.extra_ca = redis_test_env::test_ca();
    return std::make_shared<ar::RedisState>(std::move(o));
}

class RedisJob : public agent_service::AgentServiceTest {
protected:
    void SetUp() override {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_env = redis_test_env::servers();
        if (!m_env) GTEST_SKIP() << "no Redis servers: run scripts/servers/redis start DIR and export DIR/env";
        m_state = redis_state();
        m_tasks.dispatch = m_services;
        m_tasks.emit = [](const ordered_json&) {};
        m_tasks.execute = [this](const DispatchedJob& d, const AgentJob& j) { return redis_execution(m_state, d, j); };
        point_at({{"host", "127.0.0.1"}, {"port", m_env->plain}, {"db", k_db}});
        ar::ConnectParams admin;
        admin.host = "127.0.0.1";
        admin.port = m_env->plain;
        admin.db = k_db;
        ASSERT_TRUE(run(ar::redis_open_session(*m_state, "admin", admin)));
    }
    void TearDown() override {
        if (m_state) ar::redis_close_session(*m_state, "admin");
        AgentServiceTest::TearDown();
    }

    void point_at(const json& connection) {
        control("POST", "/__test/device-agent/connections", json{{std::to_string(m_conn), connection}});
    }
    json admin(std::vector<std::string> words) {
        auto r = run(ar::redis_raw_command(*m_state, "admin", std::move(words)));
        EXPECT_TRUE(r) << r.error().text();
        return r ? json(*r) : json();
    }
    // The job run through its task; the status body the service got at its end.
    json run_job(const std::string& id, const std::string& kind, json args, std::optional<std::uint64_t> timeout = {}) {
        auto j = job(id, kind, std::move(args));
        j.timeout_seconds = timeout;
        agent_job_task(j, m_tasks);
        EXPECT_FALSE(ar::redis_session_conn(*m_state, "agent-" + id)) << id << ": the job's session outlived it";
        return last_result(id);
    }

    const redis_test_env::Servers* m_env = nullptr;
    std::shared_ptr<ar::RedisState> m_state;
    JobServices m_tasks;
};

TEST_F(RedisJob, KindsAndTheirArguments) {
    admin({"DEL", "agentk:0", "agentk:1", "agentk:2", "agentk:3", "agentk:4", "agenth", "agentw", "agentbin"});
    for (int i = 0; i < 5; ++i) admin({"SET", "agentk:" + std::to_string(i), "v" + std::to_string(i)});
    admin({"EXPIRE", "agentk:0", "1000"});
    admin({"HSET", "agenth", "f", "v"});
    admin({"SET", "agentbin", std::string("\xff\0a", 3)});  // bytes that are no text

    struct Case {
        const char* id;
        const char* kind;
        json args;
        const char* want;  // the result's JSON, or the error text
    };
    const Case cases[] = {
        {"keys-3", "redis_keys", {{"pattern", "agentk:*"}, {"limit", 3}},
         R"({"keys":[{"key":"agentk:0","type":"string","ttl":"<ttl>"},{"key":"agentk:1","type":"string","ttl":-1},)"
         R"({"key":"agentk:2","type":"string","ttl":-1}]})"},
        {"keys-0", "redis_keys", {{"pattern", "agentk:[34]"}, {"limit", 0}},
         R"({"keys":[{"key":"agentk:3","type":"string","ttl":-1}]})"},
        {"keys-s", "redis_keys", {{"pattern", "agentk:[34]"}, {"limit", "50"}},
         R"({"keys":[{"key":"agentk:3","type":"string","ttl":-1},{"key":"agentk:4","type":"string","ttl":-1}]})"},
        {"keys-none", "redis_keys", {{"pattern", "agent-nothing:*"}}, R"({"keys":[]})"},
        {"get-hash", "redis_get", {{"key", "agenth"}}, R"({"type":"hash","value":{"f":"v"},"ttl":-1})"},
        {"get-bin", "redis_get", {{"key", "agentbin"}}, R"({"type":"string","value":"\ufffd\u0000a","ttl":-1})"},
        {"get-none", "redis_get", {{"key", ""}}, R"({"type":"none","value":null,"ttl":-2})"},
        {"get-num", "redis_get", {{"key", 5}}, "key yok"},
        {"get-no", "redis_get", json::object(), "key yok"},
        {"cmd-read", "redis_command", {{"command", "GET agentk:1"}}, R"({"result":"v1"})"},
        {"cmd-write", "redis_command", {{"command", "SET agentw 1"}}, R"({"result":"OK"})"},
        {"cmd-blank", "redis_command", {{"command", "   "}}, "Boş komut"},
        {"cmd-num", "redis_command", {{"command", 7}}, "command yok"},
    };
    for (const auto& c : cases) {
        const json body = run_job(c.id, c.kind, c.args);
        const std::string want = c.want;
        if (!want.starts_with("{")) {
            EXPECT_EQ(body, json({{"status", "error"}, {"error", want}})) << c.id;
            continue;
        }
        ASSERT_EQ(body["status"], "done") << c.id << " " << body.dump();
        json got = body["result"];
        if (std::string(c.id) == "keys-3") {
            const auto ttl = got["keys"][0]["ttl"].get<std::int64_t>();
            EXPECT_TRUE(ttl > 0 && ttl <= 1000) << ttl;
            got["keys"][0]["ttl"] = "<ttl>";
        }
        EXPECT_EQ(got, json::parse(want)) << c.id;
    }
    EXPECT_EQ(admin({"GET", "agentw"}), "1");
    // Reads were asked once (the session grant answered the rest); each write had its own question.
    EXPECT_EQ(m_read_asked.size(), 1u);
    EXPECT_EQ(m_job_asked.size(), 2u);  // the SET and the blank line (which the policy cannot pass)
    // A command the server does not know, confirmed: the server's own text.
    const json unknown = run_job("cmd-unknown", "redis_command", {{"command", "NOSUCHCMD x"}});
    EXPECT_TRUE(unknown["error"].get<std::string>().starts_with("ERR unknown command")) << unknown.dump();
}

// A value too large for any result is refused as its length arrives, never held: the job ends as
// the result limit would have ended it.
TEST_F(RedisJob, AValuePastTheReplyBudgetIsNeverHeld) {
    admin({"DEL", "agentbig"});
    admin({"SETRANGE", "agentbig", std::to_string(k_max_job_reply_bytes), "x"});
    const json over = {{"status", "done"}, {"result", {{"error", "Sonuç 256 KB sınırını aşıyor"}, {"truncated", true}}}};
    EXPECT_EQ(run_job("big-get", "redis_get", {{"key", "agentbig"}}), over);
    EXPECT_EQ(run_job("big-cmd", "redis_command", {{"command", "GET agentbig"}}), over);
    EXPECT_EQ(run_job("big-len", "redis_command", {{"command", "STRLEN agentbig"}}),
              json({{"status", "done"}, {"result", {{"result", k_max_job_reply_bytes + 1}}}}));
    admin({"DEL", "agentbig"});
}

// The executor checks a read job's command again and sends no write, whatever reached it; a kind it
// does not know is refused after the session was opened, which is closed all the same.
TEST_F(RedisJob, AReadJobSendsNoWrite) {
    admin({"DEL", "agent-ro"});
    ConnectionRecord creds;
    creds.data = {{"host", "127.0.0.1"}, {"port", m_env->plain}, {"db", k_db}};
    struct Case {
        const char* kind;
        const char* command;
        std::string want;
    };
    const Case cases[] = {
        {"redis_command", "SET agent-ro 1", std::string(k_err_unapproved_write)},
        {"redis_command", "EVAL \"return redis.call('set','agent-ro','1')\" 0", std::string(k_err_unapproved_write)},
        {"redis_command", "CONFIG SET maxmemory 1", std::string(k_err_unapproved_write)},
        {"redis_scan", "GET agent-ro", "Bilinmeyen iş: redis_scan"},
    };
    for (const auto& c : cases) {
        AgentJob j;
        j.job_id = std::string("ro-") + c.kind;
        j.kind = c.kind;
        j.args = {{"command", c.command}};
        auto out = redis_execution(m_state, DispatchedJob{creds, true}, j)->result();
        ASSERT_FALSE(out) << c.command;
        EXPECT_EQ(out.error().text(), c.want) << c.command;
        EXPECT_FALSE(ar::redis_session_conn(*m_state, "agent-" + j.job_id));
    }
    EXPECT_EQ(admin({"EXISTS", "agent-ro"}), 0);
    EXPECT_NE(admin({"CONFIG", "GET", "maxmemory"})[1], "1");
}

// Commands the policy passes, among them those that write in another form or whose options ask the
// server to store: run as a read job on the real server, they leave every key (value, type and
// expiry) as it was, and the forms that would store are refused by the server itself.
TEST_F(RedisJob, EveryCommandThePolicyPassesLeavesTheDataAsItWas) {
    const std::vector<std::string> keys = {"agentro:s", "agentro:l", "agentro:z", "agentro:g", "agentro:h",
                                           "agentro:x", "agentro:set", "agentro:dst"};
    std::vector<std::string> del{"DEL"};
    del.insert(del.end(), keys.begin(), keys.end());
    admin(del);
    admin({"SET", "agentro:s", "abc"});
    admin({"RPUSH", "agentro:l", "3", "1", "2"});
    admin({"ZADD", "agentro:z", "1", "a", "2", "b"});
    admin({"GEOADD", "agentro:g", "13.36", "38.11", "p", "15.08", "37.50", "q"});
    admin({"HSET", "agentro:h", "f", "v"});
    admin({"XADD", "agentro:x", "1-1", "f", "v"});
    admin({"SADD", "agentro:set", "m", "n"});
    admin({"EXPIRE", "agentro:h", "100000"});
    const auto snapshot = [&] {
        json out = json::object();
        for (const auto& key : keys) {
            const json ttl = admin({"PTTL", key});
            out[key] = json::array({admin({"TYPE", key}), admin({"DUMP", key}), ttl.is_number() && ttl > 0});
        }
        out["dbsize"] = admin({"DBSIZE"});
        return out;
    };
    const json before = snapshot();
    for (const auto& key : keys) ASSERT_EQ(before[key][0] == "none", key == "agentro:dst") << before.dump();

    struct Case {
        const char* command;
        bool refused;  // the server answers an error
    };
    const Case cases[] = {
        {"SORT_RO agentro:l STORE agentro:dst", true},
        {"GEORADIUS_RO agentro:g 15 37 200 km STORE agentro:dst", true},
        {"GEORADIUSBYMEMBER_RO agentro:g p 200 km STOREDIST agentro:dst", true},
        {"GEOSEARCH agentro:g FROMLONLAT 15 37 BYRADIUS 200 km STORE agentro:dst", true},
        {"BITFIELD_RO agentro:s SET u8 0 255", true},
        {"BITFIELD_RO agentro:s INCRBY u8 0 1", true},
        {"ZRANGE agentro:z 0 -1 STORE agentro:dst", true},
        {"ZINTER 1 agentro:z STORE agentro:dst", true},
        {"ZUNION 1 agentro:z", false},
        {"GET agentro:s EX 1", true},
        {"GETRANGE agentro:s 0 -1", false},
        {"LCS agentro:s agentro:s", false},
        {"TOUCH agentro:s agentro:l", false},
        {"SRANDMEMBER agentro:set -5", false},
        {"HRANDFIELD agentro:h 2 WITHVALUES", false},
        {"XRANGE agentro:x - +", false},
        {"XINFO STREAM agentro:x FULL", false},
        {"OBJECT ENCODING agentro:l", false},
        {"MEMORY USAGE agentro:z", false},
        {"DUMP agentro:z", false},
        {"SCAN 0 MATCH agentro:* COUNT 100", false},
        {"EXPIRETIME agentro:h", false},
        {"RANDOMKEY", false},
        {"INFO keyspace", false},
    };
    ConnectionRecord creds;
    creds.data = {{"host", "127.0.0.1"}, {"port", m_env->plain}, {"db", k_db}};
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_FALSE(agent::policy::agent_redis_policy(agent::policy::redis_split_args(c.command))) << c.command;
        AgentJob j;
        j.job_id = "ro-pass-" + std::to_string(n++);
        j.kind = "redis_command";
        j.args = {{"command", c.command}};
        auto out = redis_execution(m_state, DispatchedJob{creds, true}, j)->result();
        EXPECT_EQ(!out, c.refused) << c.command << ": " << (out ? out->dump() : out.error().text());
        EXPECT_EQ(snapshot(), before) << c.command;
    }
    // The probe sees a store when one happens.
    admin({"SORT", "agentro:l", "STORE", "agentro:dst"});
    EXPECT_NE(snapshot(), before);
    admin(del);
}

// TLS with the server's certificate checked, and a cluster: the jobs reach them as a single server.
TEST_F(RedisJob, TlsAndClusterServers) {
    point_at({{"host", "localhost"}, {"port", m_env->tls}, {"tls", "verify"}, {"db", k_db}});
    json body = run_job("tls-echo", "redis_command", {{"command", "ECHO över-tls"}});
    EXPECT_EQ(body["result"], json({{"result", "över-tls"}})) << body.dump();

    point_at({{"host", "127.0.0.1"}, {"port", m_env->cluster[0]}, {"cluster", true},
              {"nodes", json::array({"127.0.0.1:" + std::to_string(m_env->cluster[1]), 5})}});
    body = run_job("cluster-echo", "redis_command", {{"command", "ECHO küme"}});
    EXPECT_EQ(body["result"], json({{"result", "küme"}})) << body.dump();
    // The cluster's keys belong to other modules' tests too: only the answer's shape is checked.
    body = run_job("cluster-keys", "redis_keys", {{"pattern", "agent-nothing:*"}, {"limit", 5}});
    EXPECT_EQ(body["result"], json({{"keys", json::array()}})) << body.dump();
}

// A request the server holds past the time-out: the job ends with the time-out's text and the
// connection that carried the request is gone from the server.
TEST_F(RedisJob, ATimeOutShutsTheConnection) {
    const std::string queue = "agent-block-" + std::to_string(m_conn);
    const auto started = std::chrono::steady_clock::now();
    const json body = run_job("blocked", "redis_command", {{"command", "BLPOP " + queue + " 0"}}, 1);
    EXPECT_EQ(body, json({{"status", "error"}, {"error", "Zaman aşımı (5 sn)"}}));
    // The job did not wait for the client's own limit on a blocking request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Other modules block on database 0; this job's connection is the one on its database.
        const std::string clients = admin({"CLIENT", "LIST"});
        bool blocked = false;
        std::istringstream lines(clients);
        for (std::string line; std::getline(lines, line);)
            blocked = blocked || (line.find(" db=" + std::to_string(k_db) + " ") != std::string::npos &&
                                  line.find("cmd=blpop") != std::string::npos);
        if (!blocked) break;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the blocked request outlived its job:\n" << clients;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A server that repeats the log-in's arguments in its refusal (its AUTH command renamed away): the
// job's error still names no password, however the log-in was sent.
TEST_F(RedisJob, ALogInRefusalNamesNoPassword) {
    if (!m_env->no_auth) GTEST_SKIP() << "no Redis server without AUTH";
    struct Case {
        const char* id;
        std::optional<std::string> username;
        std::string password;
        std::string echoed;  // the part of the password the server repeats
    };
    const Case cases[] = {
        {"auth-pw", std::nullopt, "Zq81-agent-pw", "Zq81"},
        {"auth-user", "agent-user", "Zq82-agent-pw", "Zq82"},
        {"auth-long", std::nullopt, "Zq83-" + std::string(300, 'k'), "Zq83"},  // echoed only in part
        {"auth-long-user", std::string(122, 'u'), "#Q~84-agent-pw", "#Q~"},   // the user name fills the echo
        {"auth-crlf", std::nullopt, "\r\nZq85-agent-pw", "Zq85"},             // CR LF echoed as spaces
    };
    for (const auto& c : cases) {
        json conn{{"host", "127.0.0.1"}, {"port", m_env->no_auth}, {"password", c.password}};
        if (c.username) conn["username"] = *c.username;
        point_at(conn);
        const json body = run_job(c.id, "redis_command", {{"command", "PING"}});
        ASSERT_EQ(body["status"], "error") << c.id << " " << body.dump();
        const std::string error = body["error"];
        EXPECT_EQ(error.find(c.echoed), std::string::npos) << c.id << ": " << error;
    }
}

TEST(RedisTarget, CredentialsAndLimitsReadAsTheyCome) {
    struct Case {
        json data;
        json top;
        std::optional<ar::ConnectParams> want;  // none: "host yok"
    };
    const auto params = [](std::uint16_t port, bool cluster, std::vector<std::string> nodes = {}) {
        ar::ConnectParams p;
        p.host = "r.example";
        p.port = port;
        p.cluster = cluster;
        p.nodes = std::move(nodes);
        return p;
    };
    const Case cases[] = {
        {{{"host", "r.example"}}, json::object(), params(6379, false)},
        {{{"host", "r.example"}, {"port", 70000}}, json::object(), params(4464, false)},
        {{{"host", "r.example"}, {"port", "6380"}}, json::object(), params(6380, false)},
        {{{"host", "r.example"}, {"cluster", "true"}}, {{"cluster", true}}, params(6379, false)},
        {{{"host", "r.example"}}, {{"cluster", true}, {"nodes", json::array({"a:1"})}}, params(6379, true)},
        {{{"host", "r.example"}, {"nodes", json::array({"a:1", 2, "b:2"})}}, json::object(),
         params(6379, false, {"a:1", "b:2"})},
        {{{"host", ""}}, json::object(), std::nullopt},
        {json::object(), {{"host", "r.example"}}, params(6379, false)},
        {{{"port", 6379}}, json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = redis_target_of(ConnectionRecord{c.data, c.top});
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.data.dump();
        if (!got) {
            EXPECT_EQ(got.error().text(), "host yok");
            continue;
        }
        EXPECT_EQ(got->host, c.want->host);
        EXPECT_EQ(got->port, c.want->port) << c.data.dump();
        EXPECT_EQ(got->cluster, c.want->cluster) << c.data.dump() << c.top.dump();
        EXPECT_EQ(got->nodes, c.want->nodes) << c.data.dump();
    }
    const std::pair<json, std::int64_t> limits[] = {
        {json::object(), 200}, {{{"limit", "50"}}, 50}, {{{"limit", 0}}, 1},        {{{"limit", -1}}, 1},
        {{{"limit", 5000}}, 3000}, {{{"limit", 1.5}}, 200}, {{{"limit", "1e3"}}, 200}, {json::array(), 200},
    };
    for (const auto& [args, want] : limits) EXPECT_EQ(redis_key_limit(args), want) << args.dump();
}

}  // namespace redis_job_test
}  // namespace velorn::app::agent::jobs
