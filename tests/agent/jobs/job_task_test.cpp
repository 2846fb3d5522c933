// A job from acceptance to its end against the stand-in and the real SQL servers: events and uploads
// in order, the result limit, the time-out that stops the statement, errors cut to 500 characters.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "app/src/agent/jobs/result.hpp"
#include "app/src/agent/jobs/task.hpp"
#include "app/src/agent/jobs/sql_job.hpp"
#include "app/src/agent/policy/policy.hpp"
#include "core/src/db/db_ops.hpp"
#include "tests/agent/agent_service.hpp"
#include "tests/db/server_env.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::app::agent::jobs {
namespace job_task_test {

using nlohmann::json;
using nlohmann::ordered_json;

struct SqlServer {
    const char* name;
    std::optional<test::dbenv::Server> env;
    const char* db_type;
    const char* long_read;  // a read the policy passes that runs far past 5 s
    const char* watch;      // counts the sessions running it
};

std::vector<SqlServer> sql_servers() {
    return {
        {"postgresql", test::dbenv::pg_server(), "postgresql",
         "SELECT count(*) AS agent_long FROM generate_series(1, 2000000000)",
         "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS agent_long FROM%' "
         "AND pid <> pg_backend_pid()"},
        {"mariadb", test::dbenv::mysql_server(), "mariadb",
         "SELECT count(*) AS agent_long FROM information_schema.collations a, information_schema.collations b, "
         "information_schema.collations c, information_schema.collations d WHERE a.id + b.id + c.id + d.id > 0",
         "SELECT count(*) AS n FROM information_schema.processlist WHERE info LIKE '%AS agent_long FROM%' "
         "AND id <> CONNECTION_ID()"},
    };
}

class JobTask : public agent_service::AgentServiceTest {
protected:
    void SetUp() override {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_tasks.dispatch = m_services;
        m_tasks.emit = [this](const ordered_json& e) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e);
        };
        control("POST", "/__test/device-agent/names", json{{std::to_string(m_conn), "Shop"}});
        m_tasks.execute = [this](const DispatchedJob& d, const AgentJob& j) -> std::shared_ptr<JobExecution> {
            if (j.kind == "db_query" && d.read_only) return sql_read_execution(d, j);
            return sql_session_execution(m_db, d, j);
        };
    }

    void point_at(const SqlServer& s) {
        control("POST", "/__test/device-agent/connections",
                json{{std::to_string(m_conn), {{"host", s.env->host}, {"port", s.env->port}, {"username", s.env->user},
                                               {"database", s.env->database}, {"dbType", s.db_type},
                                               {"password", s.env->password}}}});
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : m_events) out.push_back(e["status"]);
        return out;
    }
    std::shared_ptr<core::db::DbState> m_db = std::make_shared<core::db::DbState>();
    JobServices m_tasks;
    std::mutex m_mutex;
    std::vector<ordered_json> m_events;
};

TEST_F(JobTask, AReadQueryRunsAndReportsInOrder) {
    bool ran = false;
    for (const auto& s : sql_servers()) {
        if (!s.env) continue;
        ran = true;
        point_at(s);
        m_events.clear();
        const std::string id = std::string("q-") + s.name;
        auto j = job(id, "db_query", {{"query", "SELECT 1 AS a UNION ALL SELECT 2 ORDER BY 1"}, {"maxRows", 1}});
        agent_job_task(j, m_tasks);
        EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "done"})) << s.name;
        EXPECT_EQ(m_events[0]["label"], "Asistan: Shop'da sorgu çalıştırıyor");
        std::vector<json> mine;
        for (const auto& r : results())
            if (r["jobId"] == id) mine.push_back(r["body"]);
        ASSERT_EQ(mine.size(), 2u) << s.name;
        EXPECT_EQ(mine[0], json::parse(R"({"status":"running"})"));
        EXPECT_EQ(mine[1]["status"], "done");
        EXPECT_EQ(mine[1]["result"]["rows"], json::parse("[[1]]")) << mine[1].dump();
        EXPECT_EQ(mine[1]["result"]["rowCount"], 2);
        EXPECT_EQ(mine[1]["result"]["truncated"], true);
        for (const auto& e : m_events) EXPECT_EQ(e.dump().find(agent_service::k_secret), std::string::npos);
    }
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST_F(JobTask, ATimeOutStopsTheStatementAndEndsTheJob) {
    bool ran = false;
    for (const auto& s : sql_servers()) {
        if (!s.env) continue;
        ran = true;
        point_at(s);
        m_events.clear();
        ASSERT_FALSE(agent::policy::agent_sql_policy(s.long_read)) << s.long_read;
        auto j = job(std::string("t-") + s.name, "db_query", {{"query", s.long_read}});
        j.timeout_seconds = 1;  // raised to 5
        agent_job_task(j, m_tasks);
        ASSERT_EQ(statuses(), (std::vector<std::string>{"running", "error"})) << s.name;
        EXPECT_EQ(m_events[1]["error"], "Zaman aşımı (5 sn)") << s.name;
        // The statement and its connection are gone.
        core::db::DbState state;
        ASSERT_TRUE(core::db::db_open_session(state, test::dbenv::open_request(*s.env, "watch", s.db_type)));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto n = core::db::db_run_query(state, "watch", s.watch);
            ASSERT_TRUE(n) << n.error().text();
            const auto& cell = n->rows.at(0)["n"];
            if ((cell.is_number() ? cell.get<std::int64_t>() : std::stoll(cell.get<std::string>())) == 0) break;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << s.name << ": the statement outlived its job";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        core::db::db_close_session(state, "watch");
    }
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// A stop (sign-out, the assistant turned off) ends a running statement long before its time-out.
TEST_F(JobTask, AStopEndsTheRunningStatementAndTheJob) {
    bool ran = false;
    for (const auto& s : sql_servers()) {
        if (!s.env) continue;
        ran = true;
        point_at(s);
        m_events.clear();
        core::db::DbState watch;
        ASSERT_TRUE(core::db::db_open_session(watch, test::dbenv::open_request(*s.env, "watch", s.db_type)));
        const auto running = [&]() -> std::int64_t {
            auto n = core::db::db_run_query(watch, "watch", s.watch);
            EXPECT_TRUE(n) << n.error().text();
            if (!n) return -1;
            const auto& cell = n->rows.at(0)["n"];
            return cell.is_number() ? cell.get<std::int64_t>() : std::int64_t{std::stoll(cell.get<std::string>())};
        };
        m_tasks.stop = std::make_shared<JobStop>();
        auto j = job(std::string("stop-") + s.name, "db_query", {{"query", s.long_read}});
        j.timeout_seconds = 3600;
        std::thread task([&] { agent_job_task(j, m_tasks); });
        const bool started = test::core_task::eventually([&] { return running() != 0; }, std::chrono::seconds(60));
        m_tasks.stop->fire();
        task.join();
        ASSERT_TRUE(started) << s.name;
        ASSERT_EQ(statuses(), (std::vector<std::string>{"running", "error"})) << s.name;
        EXPECT_EQ(m_events[1]["error"], "İptal edildi") << s.name;
        EXPECT_TRUE(test::core_task::eventually([&] { return running() == 0; }, std::chrono::seconds(30)))
            << s.name << ": the statement outlived its job";
        core::db::db_close_session(watch, "watch");
        m_tasks.stop.reset();
    }
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST_F(JobTask, ErrorsAreCutAndUploadFailuresDoNotStopTheJob) {
    const std::string kind(600, 'k');
    agent_job_task(job("long-error", kind, json::object()), m_tasks);
    ASSERT_EQ(statuses(), (std::vector<std::string>{"running", "error"}));
    const std::string error = m_events[1]["error"];
    EXPECT_EQ(error, "Bilinmeyen iş: " + std::string(485, 'k'));  // 500 characters, 501 bytes
    EXPECT_EQ(m_events[1]["label"], "Asistan: bağlantı'da iş yapıyor");  // refused before its connection is read
    bool uploaded = false;
    for (const auto& r : results())
        if (r["jobId"] == "long-error" && r["body"]["status"] == "error") uploaded = r["body"]["error"] == error;
    EXPECT_TRUE(uploaded);

    // Every upload refused: the job still runs and announces its end.
    m_events.clear();
    control("POST", "/__test/faults", json{{"path", "/api/device-agent/jobs/*"}, {"method", "POST"}, {"status", 500}});
    agent_job_task(job("no-upload", "db_drop", json::object()), m_tasks);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "error"}));
}

// An execution whose error carries a server's message in another encoding (an SFTP status, an SQL or
// Redis error): the job still ends with its "error" upload and event, what is not UTF-8 shown as U+FFFD.
TEST_F(JobTask, AnErrorNotInUtf8StillEndsTheJob) {
    struct Failing final : JobExecution {
        Result<ordered_json> result() override { return fail(Error::message("Listelenemedi: Failure: caf\xe9")); }
        void cancel() override {}
    };
    m_tasks.execute = [](const DispatchedJob&, const AgentJob&) { return std::make_shared<Failing>(); };
    agent_job_task(job("latin-error", "db_tables", json::object()), m_tasks);
    ASSERT_EQ(statuses(), (std::vector<std::string>{"running", "error"}));
    EXPECT_EQ(m_events[1]["error"], "Listelenemedi: Failure: caf\uFFFD");
    EXPECT_EQ(last_result("latin-error"), json({{"status", "error"}, {"error", "Listelenemedi: Failure: caf\uFFFD"}}));
}

// The label and the events name the connection as the user saved it, never as the job calls it.
TEST_F(JobTask, TheLabelAndEventsNameTheSavedConnection) {
    const std::string unnamed = "#" + std::to_string(m_conn);
    const struct {
        const char* what;
        std::optional<json> saved;  // the saved record's name, set before the job
        bool has_connection;
        std::string shown;  // "" no connection known
    } cases[] = {
        {"a name", "Prod billing", true, "Prod billing"},
        {"an empty name", "", true, unnamed},
        {"no connection", std::nullopt, false, ""},
    };
    m_allow = false;  // each job ends at its confirmation
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.saved) control("POST", "/__test/device-agent/names", json{{std::to_string(m_conn), *c.saved}});
        m_events.clear();
        auto j = job("named-" + std::to_string(n++), "db_tables", json::object());
        j.connection_name = "Sandbox";
        if (!c.has_connection) j.connection_id.reset();
        agent_job_task(j, m_tasks);
        ASSERT_EQ(statuses(), (std::vector<std::string>{"running", "error"}));
        const std::string label =
            fmt::format("Asistan: {}'da şemaya bakıyor", c.shown.empty() ? "bağlantı" : c.shown);
        for (const auto& e : m_events) {
            EXPECT_EQ(e["label"], label) << e.dump();
            EXPECT_EQ(e["connectionName"], c.shown) << e.dump();
        }
    }
}

// Catalogue reads and a confirmed write run on the session "agent-{jobId}", which is gone afterwards.
TEST_F(JobTask, SessionJobsReadTheCatalogueAndAConfirmedWriteWrites) {
    bool ran = false;
    for (const auto& s : sql_servers()) {
        if (!s.env) continue;
        ran = true;
        point_at(s);
        const bool my = std::string(s.db_type) == "mariadb";
        ASSERT_TRUE(core::db::db_open_session(*m_db, test::dbenv::open_request(*s.env, "admin", s.db_type)));
        ASSERT_TRUE(core::db::db_run_script(*m_db, "admin",
                                            my ? "DROP TABLE IF EXISTS agent_w; CREATE TABLE agent_w (id int, note text);"
                                                 "INSERT INTO agent_w VALUES (1, 'a'), (2, 'b');"
                                               : "DROP TABLE IF EXISTS public.agent_w; CREATE TABLE public.agent_w "
                                                 "(id int, note text); INSERT INTO public.agent_w VALUES (1, 'a'), (2, 'b');"));
        const std::string tag = s.name;
        agent_job_task(job("tables-" + tag, "db_tables", json::object()), m_tasks);
        const json tables = last_result("tables-" + tag);
        ASSERT_EQ(tables["status"], "done") << tables.dump();
        bool listed = false;
        for (const auto& t : tables["result"]["tables"]) listed = listed || (t["name"] == "agent_w" && t["type"] == "table");
        EXPECT_TRUE(listed) << tables.dump();

        agent_job_task(job("cols-" + tag, "db_columns", {{"table", "agent_w"}}), m_tasks);
        EXPECT_EQ(last_result("cols-" + tag)["result"]["columns"][1]["name"], "note");

        m_job_asked.clear();
        agent_job_task(job("w-" + tag, "db_query", {{"query", "UPDATE agent_w SET note = 'z' WHERE id = 2"}}), m_tasks);
        ASSERT_EQ(m_job_asked.size(), 1u);
        const json wrote = last_result("w-" + tag);
        EXPECT_EQ(wrote["result"]["affected"], 1) << wrote.dump();
        EXPECT_FALSE(core::db::db_session_get(*m_db, "agent-w-" + tag));

        // Denied: nothing runs.
        m_allow = false;
        agent_job_task(job("d-" + tag, "db_query", {{"query", "DELETE FROM agent_w"}}), m_tasks);
        m_allow = true;
        EXPECT_EQ(last_result("d-" + tag)["error"], k_err_job_denied);
        auto left = core::db::db_run_query(*m_db, "admin", "SELECT count(*) AS n FROM agent_w");
        ASSERT_TRUE(left);
        EXPECT_EQ(left->rows.at(0)["n"].dump(), "2") << left->rows.at(0).dump();
        (void)core::db::db_run_script(*m_db, "admin", "DROP TABLE agent_w");
        core::db::db_close_session(*m_db, "admin");
    }
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(ResultLimit, ShortensWhatIsTooLarge) {
    // Exactly at the limit: unchanged.
    ordered_json exact{{"stdout", ""}};
    exact["stdout"] = std::string(k_result_limit - exact.dump().size(), 'a');
    ASSERT_EQ(json_encoded_len(exact), k_result_limit);
    EXPECT_EQ(agent_limit_result(exact), exact);
    // One byte more: stdout cut, truncated added at the end.
    ordered_json over{{"stdout", std::string(300'000, 'a')}, {"code", 0}};
    auto cut = agent_limit_result(over);
    EXPECT_EQ(cut["stdout"].get<std::string>().size(), k_cut_string_bytes);
    EXPECT_TRUE(cut.dump().ends_with("\"code\":0,\"truncated\":true}"));
    // A character across the mark is cut before it.
    std::string text(k_cut_string_bytes - 1, 'a');
    text += "ç";
    text += std::string(300'000, 'b');
    auto boundary = agent_limit_result(ordered_json{{"content", text}});
    EXPECT_EQ(boundary["content"].get<std::string>().size(), k_cut_string_bytes - 1);
    // Rows halved until the whole fits.
    ordered_json rows{{"stdout", "x"}, {"rows", ordered_json::array()}};
    for (int i = 0; i < 40'000; ++i) rows["rows"].push_back(std::string(20, 'r'));
    auto halved = agent_limit_result(rows);
    EXPECT_LE(json_encoded_len(halved), k_result_limit);
    EXPECT_EQ(halved["rows"].size(), 10'000u);
    EXPECT_EQ(halved["truncated"], true);
    // Anything else too large: replaced.
    const ordered_json replaced{{"error", "Sonuç 256 KB sınırını aşıyor"}, {"truncated", true}};
    EXPECT_EQ(agent_limit_result(ordered_json(std::string(300'000, 'x'))), replaced);
    EXPECT_EQ(agent_limit_result(ordered_json::array({std::string(300'000, 'x')})), replaced);
    EXPECT_EQ(agent_limit_result(ordered_json{{"rows", ordered_json::array({std::string(300'000, 'x')})}}), replaced);
}

// Each shape a job answers: its long texts cut, its lists halved until the whole fits, anything else
// replaced; a member of the wrong type is left alone.
TEST(ResultLimit, EachShapeOfAnswer) {
    const std::string long_text(300'000, 's');
    ordered_json streams{{"exitCode", 0}, {"stdout", "short"}, {"stderr", long_text}};
    auto cut = agent_limit_result(streams);
    EXPECT_EQ(cut["stdout"], "short");
    EXPECT_EQ(cut["stderr"].get<std::string>().size(), k_cut_string_bytes);
    EXPECT_TRUE(cut.dump().starts_with("{\"exitCode\":0,\"stdout\":\"short\",\"stderr\":"));
    EXPECT_EQ(cut["truncated"], true);

    for (const char* list : {"items", "keys", "tables", "columns", "rows"}) {
        ordered_json answer = ordered_json::object();
        answer[list] = ordered_json::array();
        for (int i = 0; i < 30'000; ++i) answer[list].push_back({{"name", std::string(12, 'n')}, {"i", i}});
        answer["truncated"] = false;  // replaced in place
        const auto limited = agent_limit_result(answer);
        EXPECT_LE(json_encoded_len(limited), k_result_limit) << list;
        EXPECT_GE(json_encoded_len(limited) * 2, k_result_limit / 2) << list;  // halved, not emptied
        EXPECT_EQ(limited["truncated"], true) << list;
        EXPECT_TRUE(limited.dump().ends_with("\"truncated\":true}")) << list;
        EXPECT_EQ(limited[list][0]["i"], 0) << list;
    }
    // A "stdout" that is no text is left alone; with nothing else to shorten the answer is replaced.
    ordered_json odd{{"stdout", ordered_json::array({long_text})}};
    EXPECT_EQ(agent_limit_result(odd), (ordered_json{{"error", "Sonuç 256 KB sınırını aşıyor"}, {"truncated", true}}));
    // A Redis value read whole is not a list the limit halves: replaced as well.
    ordered_json value{{"type", "list"}, {"value", ordered_json::array()}, {"ttl", -1}};
    for (int i = 0; i < 30'000; ++i) value["value"].push_back(std::string(12, 'v'));
    EXPECT_EQ(agent_limit_result(value)["error"], "Sonuç 256 KB sınırını aşıyor");
}

TEST(ResultLimit, EffectiveTimeOut) {
    const std::pair<std::optional<std::uint64_t>, int> cases[] = {
        {std::nullopt, 60}, {0, 5}, {1, 5}, {5, 5}, {6, 6}, {3600, 3600}, {3601, 3600}, {UINT64_MAX, 3600}};
    for (const auto& [given, want] : cases) {
        AgentJob j;
        j.timeout_seconds = given;
        EXPECT_EQ(agent_effective_timeout(j).count(), want);
    }
}

}  // namespace job_task_test
}  // namespace velorn::app::agent::jobs
