#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/db/server_env.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/holding_proxy.hpp"

namespace velorn::app::db {
namespace db_commands_test {

using nlohmann::json;

class DbCommands : public ::testing::Test {
  protected:
    test::AppHarness h;

    test::CallAnswer call(const std::string& cmd, const json& args) { return h.call(cmd, args.dump()); }
    std::string error(const std::string& cmd, const json& args) {
        auto a = call(cmd, args);
        EXPECT_FALSE(a.resolved) << cmd << ": " << a.json;
        auto j = json::parse(a.json, nullptr, false);
        return j.is_string() ? j.get<std::string>() : a.json;
    }
};

TEST_F(DbCommands, RefusalsBeforeAnyServer) {
    EXPECT_EQ(error("db_connect", {{"sessionId", "a"}, {"dbType", "mssql"}, {"host", "x"}, {"port", 1},
                                   {"database", "d"}, {"username", "u"}}),
              "SQL Server henüz desteklenmiyor (yakında)");
    // The assistant's jobs open "agent-{jobId}" in the same table: the page neither opens a session
    // there (the job's would replace it) nor reaches a job's.
    const struct {
        const char* cmd;
        json args;
    } agent_ids[] = {
        {"db_connect", {{"sessionId", "agent-7"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"username", "u"}}},
        {"db_query", {{"sessionId", "agent-7"}, {"sql", "SELECT 1"}}},
        {"db_close", {{"sessionId", "agent-7"}}},
        {"db_cancel", {{"sessionId", "agent-7"}}},
    };
    for (const auto& c : agent_ids) {
        EXPECT_EQ(error(c.cmd, c.args), fmt::format("invalid args `sessionId` for command `{}`: Oturum kimliği "
                                                    "\"agent-\" ile başlayamaz (asistan işlerine ayrılmış)",
                                                    c.cmd));
    }
    EXPECT_EQ(error("db_query", {{"sessionId", "a"}, {"sql", "SELECT 1"}}), "Veritabanı oturumu bulunamadı");
    EXPECT_EQ(error("db_cancel", {{"sessionId", "a"}}), "Veritabanı oturumu bulunamadı");
    EXPECT_EQ(error("db_delete", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"pk", json::object()}}),
              "Birincil anahtar yok (silme güvenli değil)");
    EXPECT_EQ(error("db_create_table", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"columns", json::array()}}),
              "En az bir kolon gerekli");
    EXPECT_EQ(error("db_insert", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"values", json::object()}}),
              "Değer yok");
    auto closed = call("db_close", {{"sessionId", "never"}});
    EXPECT_TRUE(closed.resolved);
    EXPECT_EQ(closed.json, "null");

    // Argument errors: the command does not run.
    struct Case {
        std::string cmd;
        json args;
    };
    const Case bad[] = {
        {"db_connect", {{"sessionId", "a"}, {"host", "x"}, {"port", 70000}, {"database", "d"}, {"username", "u"}}},
        {"db_connect", {{"sessionId", "a"}, {"host", "x"}, {"port", -1}, {"database", "d"}, {"username", "u"}}},
        {"db_connect", {{"sessionId", "a"}, {"port", 1}, {"database", "d"}, {"username", "u"}}},
        {"db_query", {{"sessionId", 5}, {"sql", "SELECT 1"}}},
        {"db_table_rows", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"limit", 1.5}, {"offset", 0}}},
        {"db_table_rows", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"limit", 18446744073709551615ull}, {"offset", 0}}},
        {"db_drop_schema", {{"sessionId", "a"}, {"name", "s"}}},
        {"db_delete", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"pk", json::array()}}},
        {"db_create_table", {{"sessionId", "a"}, {"schema", "s"}, {"table", "t"}, {"columns", json::array({json{{"name", "a"}, {"dataType", "int"}, {"isPk", false}}})}}},
    };
    for (const auto& c : bad) {
        const std::string text = error(c.cmd, c.args);
        EXPECT_NE(text, "Veritabanı oturumu bulunamadı") << c.cmd << " " << c.args.dump();
    }
}

// A close of an id whose connect is under way (its server has not answered yet) gives that connect
// up: it keeps no session under the id, and says so.
TEST_F(DbCommands, ACloseWhileTheSessionConnectsKeepsNoSession) {
    auto server = test::dbenv::pg_server();
    if (!server) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
    test::HoldingProxy proxy(static_cast<std::uint16_t>(server->port));
    proxy.hold(true);  // the server gets nothing of the connect until it is let go
    const json connect{{"sessionId", "held"}, {"host", "127.0.0.1"}, {"port", proxy.port()},
                       {"database", server->database}, {"username", server->user}, {"password", server->password}};
    shell::InvokeCall c;
    c.command = "db_connect";
    c.window_label = "main";
    c.page_url = "velorn-app://localhost/index.html";
    c.headers = {{"origin", "velorn-app://localhost"}};
    c.body = connect.dump();
    auto connecting = h.shell().begin(std::move(c));
    ASSERT_TRUE(test::core_task::eventually([&] { return proxy.accepted(); }));
    EXPECT_EQ(call("db_close", {{"sessionId", "held"}}).json, "null");
    proxy.hold(false);
    const auto connected = connecting.wait();
    EXPECT_FALSE(connected.resolved) << connected.json;
    EXPECT_EQ(error("db_query", {{"sessionId", "held"}, {"sql", "SELECT 1"}}), "Veritabanı oturumu bulunamadı");
}

TEST_F(DbCommands, PostgresRoundTripThroughTheCommands) {
    auto server = test::dbenv::pg_server();
    if (!server) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
    const json connect{{"sessionId", "c"}, {"host", server->host}, {"port", server->port},
                       {"database", server->database}, {"username", server->user}, {"password", server->password}};
    auto opened = call("db_connect", connect);
    ASSERT_TRUE(opened.resolved) << opened.json;
    EXPECT_EQ(opened.json, "null");
    auto q = call("db_query", {{"sessionId", "c"}, {"sql", "SELECT 1 AS a, 'x' AS b;"}});
    ASSERT_TRUE(q.resolved) << q.json;
    EXPECT_EQ(q.json, R"({"columns":["a","b"],"rows":[{"a":1,"b":"x"}],"affected":null,"total":null})");
    // A value nested about as deep as the server takes (some 12,000 levels) is a row that does not read,
    // as a number out of range is, never a tree that copying or writing overflows a thread's stack with.
    auto deep = call("db_query", {{"sessionId", "c"},
                                  {"sql", "SELECT 1 AS a, (repeat('[', 12000) || repeat(']', 12000))::json AS j "
                                          "UNION ALL SELECT 2, '[[1]]'::json"}});
    ASSERT_TRUE(deep.resolved) << deep.json.substr(0, 200);
    EXPECT_EQ(deep.json, R"({"columns":["a","j"],"rows":[null,{"a":2,"j":[[1]]}],"affected":null,"total":null})");
    auto script = call("db_run_script", {{"sessionId", "c"}, {"sql", "CREATE TEMP TABLE k (a int); INSERT INTO k VALUES (1), (2)"}});
    EXPECT_EQ(script.json, "2");
    EXPECT_TRUE(error("db_query", {{"sessionId", "c"}, {"sql", "SELEC"}}).starts_with("error returned from database: "));
    json wrong = connect;
    wrong["password"] = "nope";
    wrong["sslMode"] = "require";
    EXPECT_TRUE(error("db_connect", wrong).starts_with("Bağlantı hatası: "));
    EXPECT_TRUE(call("db_query", {{"sessionId", "c"}, {"sql", "SELECT 1"}}).resolved);
    EXPECT_EQ(call("db_close", {{"sessionId", "c"}}).json, "null");
    EXPECT_EQ(error("db_query", {{"sessionId", "c"}, {"sql", "SELECT 1"}}), "Veritabanı oturumu bulunamadı");
}

}  // namespace db_commands_test
}  // namespace velorn::app::db
