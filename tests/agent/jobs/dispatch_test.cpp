// The dispatcher against the stand-in service: consent before credentials, session grants, the target
// check on both paths, and the service's refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/src/agent/jobs/read_confirm.hpp"
#include "app/src/agent/jobs/slots.hpp"
#include "app/src/agent/jobs/sql_job.hpp"
#include "app/src/confirm/job_texts.hpp"
#include "tests/agent/agent_service.hpp"

namespace velorn::app::agent::jobs {
namespace dispatch_test {

using nlohmann::json;

using agent_service::k_secret;

class Dispatch : public agent_service::AgentServiceTest {};

// The first read's question stays on the screen until the test answers it; any later question is
// answered no at once.
struct HeldQuestion {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    std::optional<bool> answer;

    bool ask() {
        std::unique_lock lock(mutex);
        const int n = ++asked;
        changed.notify_all();
        if (n > 1) return false;
        changed.wait(lock, [&] { return answer.has_value(); });
        return *answer;
    }
    void give(bool yes) {
        std::lock_guard lock(mutex);
        answer = yes;
        changed.notify_all();
    }
    // Waits until `done` holds (looked at as the questions come, and at least every few milliseconds
    // for what a question does not announce).
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!changed.wait_for(lock, std::chrono::milliseconds(5), done))
            if (std::chrono::steady_clock::now() >= deadline) return false;
        return true;
    }
};

// While a read of a connection is asked about, a second read of it puts no question of its own: it
// waits for the first one's answer. Allowed, the second runs without asking (the dialog promised that
// reads from the connection are not asked again); refused, the second asks on its own.
TEST_F(Dispatch, ReadsOfOneConnectionPutOneQuestionAtATime) {
    struct Case {
        const char* what;
        bool allowed;
        int questions;
    };
    const Case cases[] = {{"allowed", true, 1}, {"refused", false, 2}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_connection();
        HeldQuestion held;
        m_services.ask_read = [&](const confirm::ConfirmTexts&) { return held.ask(); };
        const auto first_job = job("t" + std::to_string(n++), "db_query", {{"query", "SELECT 1"}});
        const auto second_job = job("t" + std::to_string(n++), "db_tables", json::object());
        std::optional<Result<DispatchedJob>> first, second;
        std::thread a([&] { first = agent_dispatch_job(first_job, m_services); });
        const bool first_asks = held.wait([&] { return held.asked == 1; });
        std::thread b([&] { second = agent_dispatch_job(second_job, m_services); });
        const bool second_waits = held.wait([&] { return held.asked == 2 || agent_read_turns_waiting() == 1; });
        held.give(c.allowed);
        a.join();
        b.join();
        ASSERT_TRUE(first_asks && second_waits);
        EXPECT_EQ(held.asked, c.questions);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->has_value(), c.allowed);
        EXPECT_EQ(second->has_value(), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(conn_field_str((*second)->credentials, "password"), k_secret);
        } else {
            EXPECT_EQ(second->error().text(), k_err_read_denied);
        }
    }
}

// A read waiting for another's question ends at its job's stop, asking nothing; the question it
// waited for is still the user's to answer.
TEST_F(Dispatch, AReadWaitingForAnothersQuestionEndsAtItsStop) {
    fresh_connection();
    HeldQuestion held;
    m_services.ask_read = [&](const confirm::ConfirmTexts&) { return held.ask(); };
    const auto first_job = job("s1", "db_query", {{"query", "SELECT 1"}});
    const auto second_job = job("s2", "db_tables", json::object());
    auto stop = std::make_shared<JobStop>();
    DispatchServices stoppable = m_services;
    stoppable.stopped = [stop] { return stop->stopped(); };
    stoppable.on_stop = [stop](std::function<void()> f) { return stop->on_stop(std::move(f)); };
    std::optional<Result<DispatchedJob>> first, second;
    std::thread a([&] { first = agent_dispatch_job(first_job, m_services); });
    const bool first_asks = held.wait([&] { return held.asked == 1; });
    std::thread b([&] { second = agent_dispatch_job(second_job, stoppable); });
    const bool second_waits = held.wait([&] { return agent_read_turns_waiting() == 1; });
    stop->fire();
    b.join();
    held.give(true);
    a.join();
    ASSERT_TRUE(first_asks && second_waits);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().text(), k_err_read_denied);
    EXPECT_EQ(held.asked, 1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
}

TEST_F(Dispatch, AReadIsAskedOnceThenGrantedForTheSession) {
    auto first = agent_dispatch_job(job("r1", "db_query", {{"query", "SELECT 1"}}), m_services);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->read_only);
    EXPECT_EQ(conn_field_str(first->credentials, "password"), k_secret);
    ASSERT_EQ(m_read_asked.size(), 1u);
    EXPECT_NE(m_read_asked[0].body.find("Ayrıntı: SELECT 1"), std::string::npos);
    // The saved record came without secrets.
    for (const auto& r : service().requests()) {
        if (r["path"].get<std::string>().starts_with("/api/connections/")) {
            EXPECT_EQ(r["query"]["redact"], "true");
        }
    }

    auto second = agent_dispatch_job(job("r2", "db_tables", json::object()), m_services);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(m_read_asked.size(), 1u);  // the grant answered
    // A fetch is asked every time.
    ASSERT_TRUE(agent_dispatch_job(job("r3", "sftp_fetch", {{"path", "/f"}}), m_services));
    ASSERT_TRUE(agent_dispatch_job(job("r4", "sftp_fetch", {{"path", "/f"}}), m_services));
    EXPECT_EQ(m_read_asked.size(), 3u);
    EXPECT_TRUE(m_job_asked.empty());
}

TEST_F(Dispatch, NoCredentialsAreAskedBeforeConsent) {
    m_allow = false;
    auto read = agent_dispatch_job(job("d1", "db_query", {{"query", "SELECT 1"}}), m_services);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), k_err_read_denied);
    auto write = agent_dispatch_job(job("d2", "db_query", {{"query", "DELETE FROM t"}}), m_services);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().text(), k_err_job_denied);
    ASSERT_EQ(m_job_asked.size(), 1u);
    EXPECT_EQ(m_job_asked[0]["reason"], "not_read_only");
    EXPECT_EQ(m_job_asked[0]["target"], "app@db.example:5432/shop");
    EXPECT_EQ(m_job_asked[0]["fields"], json::parse(R"([["query","DELETE FROM t"]])"));
    EXPECT_EQ(credential_requests(), 0);
    // A denied read leaves no grant behind.
    m_allow = true;
    ASSERT_TRUE(agent_dispatch_job(job("d3", "db_tables", json::object()), m_services));
    EXPECT_EQ(m_read_asked.size(), 2u);
}

// A port past 16 bits is used by its low 16 bits: the confirmation names that port, and the
// approved job connects to it.
TEST_F(Dispatch, TheConfirmationShowsThePortTheJobUses) {
    const std::vector<std::pair<json, int>> ports = {
        {70000, 4464}, {"70022", 4486}, {-1, 65535}, {65536 + 22, 22}};
    int n = 0;
    for (const auto& [port, used] : ports) {
        SCOPED_TRACE(port.dump());
        const json record{{"host", "db.example"}, {"port", port},           {"username", "app"},
                          {"database", "shop"},   {"dbType", "postgresql"}, {"password", k_secret}};
        control("POST", "/__test/device-agent/connections", json{{std::to_string(m_conn), record}});
        auto r = agent_dispatch_job(
            job("p" + std::to_string(n++), "db_query", {{"query", "DELETE FROM t"}}, record), m_services);
        ASSERT_TRUE(r) << r.error().text();
        const std::string shown = "app@db.example:" + std::to_string(used) + "/shop";
        EXPECT_EQ(m_job_asked.back()["target"], shown);
        const auto texts = confirm::job_confirm_text("agent_job", json(m_job_asked.back()), 90, false);
        EXPECT_NE(texts.body.find("Hedef: " + shown + "\n"), std::string::npos) << texts.body;
        auto target = sql_target_of(r->credentials);
        ASSERT_TRUE(target) << target.error().text();
        EXPECT_EQ(target->port, used);
    }
}

// Credentials whose target differs from the approved one in any part refuse the job, on both paths.
TEST_F(Dispatch, CredentialsForAnotherTargetAreRefusedOnBothPaths) {
    const json base{{"host", "db.example"}, {"port", 5432}, {"username", "app"}, {"database", "shop"},
                    {"password", k_secret}};
    const std::vector<std::pair<const char*, json>> moves = {
        {"host", "db2.example"}, {"port", 6543}, {"username", "root"}, {"database", "other"}};
    int n = 0;
    for (const auto& [key, value] : moves) {
        json creds = base;
        creds[key] = value;
        for (const char* query : {"SELECT 1", "DELETE FROM t"}) {
            const std::string id = "m" + std::to_string(n++);
            auto r = agent_dispatch_job(job(id, "db_query", {{"query", query}}, creds), m_services);
            ASSERT_FALSE(r) << key << " " << query;
            EXPECT_EQ(r.error().text(), k_err_target_moved) << key << " " << query;
            EXPECT_EQ(r.error().text().find(k_secret), std::string::npos);
        }
    }
    // The same target written differently passes.
    json same = base;
    same["host"] = " DB.Example";
    same["port"] = "5432";
    EXPECT_TRUE(agent_dispatch_job(job("same", "db_query", {{"query", "DELETE FROM t"}}, same), m_services));
}

// The same for the SSH and Redis kinds, whose target is user, host and port.
TEST_F(Dispatch, RemoteKindsRefuseAnotherTargetOnBothPaths) {
    struct Path {
        const char* kind;
        json args;
        bool read;
    };
    const Path paths[] = {
        {"sftp_list", {{"path", "/"}}, true},
        {"ssh_exec", {{"command", "id"}}, false},
        {"redis_get", {{"key", "k"}}, true},
        {"redis_command", {{"command", "FLUSHALL"}}, false},
    };
    const json base{{"host", "db.example"}, {"port", 5432}, {"username", "app"}, {"database", "shop"},
                    {"password", k_secret}};
    const std::vector<std::pair<const char*, json>> moves = {
        {"host", "db.example.evil"}, {"host", nullptr}, {"port", 5433}, {"port", 5432 + 65536},
        {"username", "app "}, {"username", nullptr}};
    int n = 0;
    for (const auto& p : paths) {
        for (const auto& [key, value] : moves) {
            json creds = base;
            if (value.is_null()) {
                creds.erase(key);
            } else {
                creds[key] = value;
            }
            const std::string id = std::string("r") + std::to_string(n++);
            auto r = agent_dispatch_job(job(id, p.kind, p.args, creds), m_services);
            ASSERT_FALSE(r) << p.kind << " " << creds.dump();
            EXPECT_EQ(r.error().text(), k_err_target_moved) << p.kind << " " << creds.dump();
        }
        // The asking matched the path: a read dialog once per session, a confirmation for each write.
        const std::string id = std::string("same-") + p.kind;
        EXPECT_TRUE(agent_dispatch_job(job(id, p.kind, p.args, base), m_services)) << p.kind;
        EXPECT_EQ(p.read ? m_read_asked.empty() : m_job_asked.empty(), false) << p.kind;
    }
}

// A cluster's nodes are where a Redis job goes too: credentials that name others than the saved
// connection are refused on both paths; the same nodes written differently, or nodes of a connection
// that is no cluster (they are never used), pass.
TEST_F(Dispatch, RedisCredentialsNamingOtherClusterNodesAreRefused) {
    const json base{{"host", "db.example"}, {"port", 5432}, {"username", "app"}, {"password", k_secret}};
    const json nodes = json::array({"n1.example:7000", "n2.example:7001"});
    struct Case {
        const char* what;
        json saved;  // cluster members of the saved connection
        json creds;  // and of the credentials
        bool refused;
    };
    const Case cases[] = {
        {"nodes added", json::object(), {{"cluster", true}, {"nodes", {"evil.example:6379"}}}, true},
        {"a node replaced", {{"cluster", true}, {"nodes", nodes}},
         {{"cluster", true}, {"nodes", {"n1.example:7000", "evil.example:7001"}}}, true},
        {"a cluster flag in the top level", json::object(),
         {{"nodes", {"evil.example:6379"}}, {"top", {{"cluster", true}}}}, true},
        {"the same nodes", {{"cluster", true}, {"nodes", nodes}},
         {{"cluster", true}, {"nodes", {" N1.example:7000", "n2.EXAMPLE:7001 "}}}, false},
        {"nodes of no cluster", json::object(), {{"nodes", {"evil.example:6379"}}}, false},
        {"a cluster without nodes", json::object(), {{"cluster", true}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json saved = base;
        saved.update(c.saved);
        control("POST", "/__test/device-agent/connections", json{{std::to_string(m_conn), saved}});
        json creds = base;
        json top = json::object();
        for (const auto& [key, value] : c.creds.items()) {
            if (key == "top") {
                top = value;
            } else {
                creds[key] = value;
            }
        }
        for (const auto& [kind, args] : {std::pair{"redis_get", json{{"key", "k"}}},
                                         std::pair{"redis_command", json{{"command", "FLUSHALL"}}}}) {
            const std::string id = "c" + std::to_string(n++);
            auto j = job(id, kind, args, creds);
            if (!top.empty()) {
                const json open{{"connectionId", m_conn}, {"credentials", creds}, {"top", top}};
                control("POST", "/__test/device-agent/jobs", json{{id, open}});
            }
            auto r = agent_dispatch_job(j, m_services);
            if (c.refused) {
                ASSERT_FALSE(r) << kind;
                EXPECT_EQ(r.error().text(), k_err_target_moved) << kind;
            } else {
                EXPECT_TRUE(r) << kind << " " << r.error().text();
            }
        }
    }
}

// Both dialogs name the connection as the user saved it on the service, never as the job calls it.
TEST_F(Dispatch, TheDialogsNameTheSavedConnection) {
    const std::string unnamed = "#" + std::to_string(m_conn);
    struct Case {
        const char* what;
        std::optional<json> saved;  // the saved record's name; absent first, as names only grow
        std::string shown;
    };
    const Case cases[] = {
        {"no name", std::nullopt, unnamed},
        {"an empty name", "", unnamed},
        {"a number", 5, unnamed},
        {"a name", "Prod billing", "Prod billing"},
    };
    m_allow = false;  // no grant: every read asks
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.saved) control("POST", "/__test/device-agent/names", json{{std::to_string(m_conn), *c.saved}});
        auto read = job("n" + std::to_string(n++), "db_query", {{"query", "SELECT 1"}});
        read.connection_name = "Sandbox";
        ASSERT_FALSE(agent_dispatch_job(read, m_services));
        ASSERT_FALSE(m_read_asked.empty());
        const std::string& body = m_read_asked.back().body;
        EXPECT_NE(body.find("\n\nBağlantı: " + c.shown + "\n"), std::string::npos) << body;
        EXPECT_EQ(body.find("Sandbox"), std::string::npos) << body;

        auto write = job("n" + std::to_string(n++), "db_query", {{"query", "DELETE FROM t"}});
        write.connection_name = "Sandbox";
        ASSERT_FALSE(agent_dispatch_job(write, m_services));
        ASSERT_FALSE(m_job_asked.empty());
        EXPECT_EQ(m_job_asked.back()["connectionName"], c.shown);
        EXPECT_EQ(m_job_asked.back()["target"], "app@db.example:5432/shop");
    }
}

TEST_F(Dispatch, TheServicesRefusals) {
    // Credentials asked twice for one job.
    auto once = job("twice", "db_tables", json::object());
    ASSERT_TRUE(agent_dispatch_job(once, m_services));
    auto again = agent_dispatch_job(once, m_services);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "İşin bağlantı bilgisi alınamadı: iş kapandı, süresi geçti ya da bilgi zaten alındı "
              "(job_credentials_unavailable)");
    // An unregistered device sends nothing.
    service().clear_requests();
    m_services.device_registered = false;
    auto unregistered = agent_dispatch_job(job("u1", "db_tables", json::object()), m_services);
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().text(), "Bu cihaz kayıtlı değil ya da cihaz anahtarı yok (device_required)");
    EXPECT_EQ(credential_requests(), 0);
    m_services.device_registered = true;
    // An unknown connection.
    auto missing = job("x1", "db_tables", json::object());
    missing.connection_id = 1;
    auto r = agent_dispatch_job(missing, m_services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Bağlantı bilgisi alınamadı (HTTP 404)");
    // A job id that is not one path segment stays one: the service finds the job it opened under it.
    auto odd = agent_dispatch_job(job("../x y", "db_tables", json::object()), m_services);
    ASSERT_TRUE(odd) << odd.error().text();
    // Errors before any request.
    auto unknown = job("k1", "db_drop", json::object());
    EXPECT_EQ(agent_dispatch_job(unknown, m_services).error().text(), "Bilinmeyen iş: db_drop");
}

}  // namespace dispatch_test
}  // namespace velorn::app::agent::jobs
