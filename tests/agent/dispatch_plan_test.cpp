#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <tuple>

#include "app/src/agent/jobs/dispatch_plan.hpp"
#include "app/src/agent/jobs/read_confirm.hpp"

namespace velorn::app::agent::jobs {
namespace dispatch_plan_test {

using nlohmann::json;

AgentJob job(std::string kind, json args, std::optional<std::int64_t> id = 7) {
    AgentJob j;
    j.job_id = "j1";
    j.kind = std::move(kind);
    j.connection_id = id;
    j.args = std::move(args);
    return j;
}

TEST(DispatchPlan, KindsArgumentsAndClasses) {
    struct Case {
        AgentJob job;
        std::string error;  // empty: planned
        bool read;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {job("db_drop", {}, std::nullopt), "Bilinmeyen iş: db_drop", false, {}},
        {job("", {}), "Bilinmeyen iş: ", false, {}},
        {job("DB_QUERY", {{"query", "SELECT 1"}}), "Bilinmeyen iş: DB_QUERY", false, {}},
        {job("ssh_exec", {}, std::nullopt), "İşte bağlantı yok", false, {}},
        {job("ssh_exec", {}), "command yok", false, {}},
        {job("ssh_exec", {{"command", 5}}), "command yok", false, {}},
        {job("db_query", json::array()), "query yok", false, {}},
        {job("redis_command", nullptr), "command yok", false, {}},
        {job("ssh_exec", {{"command", "ls"}}), "", false, {}},
        {job("db_query", {{"query", "SELECT 1"}}), "", true, {}},
        {job("db_query", {{"query", "DELETE FROM t"}}), "", false, "not_read_only"},
        {job("db_query", {{"query", "SELECT 1 -- x\rDELETE FROM t"}}), "", false, "unparsed"},
        {job("redis_command", {{"command", "GET k"}}), "", true, {}},
        {job("redis_command", {{"command", "SET k v"}}), "", false, "not_read_only"},
        {job("redis_command", {{"command", "   "}}), "", false, "empty"},
        {job("sftp_read", {}), "", true, {}},
        {job("sftp_fetch", {{"path", "/x"}}), "", true, {}},
        {job("db_tables", {}), "", true, {}},
        {job("sftp_mkdir", {}), "", false, {}},
        {job("sftp_put", {{"fileId", 12}}), "", false, {}},
    };
    for (const auto& c : cases) {
        auto plan = agent_dispatch_plan(c.job);
        if (!c.error.empty()) {
            ASSERT_FALSE(plan) << c.job.kind;
            EXPECT_EQ(plan.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(plan) << c.job.kind << ": " << plan.error().text();
        EXPECT_EQ(plan->read, c.read) << c.job.kind << " " << c.job.args.dump();
        EXPECT_EQ(plan->reason, c.reason) << c.job.kind << " " << c.job.args.dump();
    }
}

TEST(DispatchPlan, FieldsDetailsAndConfirmData) {
    const std::string content(5000, 'x');
    auto write = agent_dispatch_plan(job("sftp_write", {{"path", "/a"}, {"content", "ç" + content}}));
    ASSERT_TRUE(write);
    ASSERT_EQ(write->fields.size(), 3u);
    EXPECT_EQ(write->fields[1], (std::pair<std::string, std::string>{"size", "5002 B"}));
    EXPECT_EQ(write->fields[2].second, "ç" + std::string(3999, 'x') + "…");

    auto put = agent_dispatch_plan(job("sftp_put", {{"fileId", 12}}));
    EXPECT_EQ(put->fields, (std::vector<std::pair<std::string, std::string>>{{"path", "."}, {"fileId", "12"}}));

    // A read's detail shows at most 600 characters, whatever it names.
    for (const auto& [kind, arg, text] :
         {std::tuple{"db_query", "query", "SELECT 1"}, std::tuple{"redis_command", "command", "GET k"},
          std::tuple{"db_columns", "table", "t"}, std::tuple{"redis_keys", "pattern", "k*"},
          std::tuple{"redis_get", "key", "k"}}) {
        const std::string long_text = text + std::string(700, '1');
        EXPECT_EQ(agent_dispatch_plan(job(kind, {{arg, long_text}}))->detail, long_text.substr(0, 600) + "…")
            << kind;
        EXPECT_EQ(agent_dispatch_plan(job(kind, {{arg, text}}))->detail, text) << kind;
    }
    EXPECT_EQ(agent_dispatch_plan(job("sftp_list", {{"path", 3}}))->path, ".");
    EXPECT_FALSE(agent_dispatch_plan(job("db_columns", {}))->detail);

    auto del = job("db_query", {{"query", "DELETE FROM t"}});
    auto plan = agent_dispatch_plan(del);
    EXPECT_EQ(agent_job_confirm_data(del, *plan, "", "u@h:5432/d").dump(),
              R"({"jobKind":"db_query","connectionName":"","target":"u@h:5432/d","fields":[["query","DELETE FROM t"]],)"
              R"("reason":"not_read_only"})");
}

TEST(ReadConfirm, TextsByKindAndLanguage) {
    auto t = agent_confirm_read("db_query", "Shop", "root@dbhost:5432/shop", std::nullopt, std::string("SELECT 1"), false);
    EXPECT_EQ(t.title, "Asistan bir bağlantıdan okumak istiyor");
    EXPECT_EQ(t.body,
              "Sunucu/asistan şu bağlantıdan veri okumak istiyor: dbhost\n\nBağlantı: Shop\nAyrıntı: SELECT 1"
              "\n\nİzin verirsen bu bağlantıdan okumalar uygulama kapanana kadar yeniden sorulmaz. Bunu sen istemediysen "
              "reddet.\n\n90 sn içinde yanıt verilmezse reddedilir.");
    EXPECT_EQ(t.confirm, "Bu oturumda izin ver");
    EXPECT_EQ(t.cancel, "Reddet");
    EXPECT_EQ(t.severity, confirm::Severity::Warning);

    auto e = agent_confirm_read("sftp_read", "", "u@h:22", std::string("/var/log"), std::nullopt, true);
    EXPECT_EQ(e.body,
              "The server/assistant wants to read a file from this connection: h:/var/log\n\nIf you allow it, reads "
              "from this connection are not asked again until the app closes. Deny it if you did not ask for this."
              "\n\nIf you do not answer within 90 s, it is denied.");
    EXPECT_EQ(e.confirm, "Allow for this session");

    // Its ".." steps go back over names (through a link on the server it may lead elsewhere): the path as
    // sent follows the place.
    auto up = agent_confirm_read("sftp_list", "", "u@h:22", std::string("/srv/app/../../etc"), std::nullopt, false);
    EXPECT_TRUE(up.body.starts_with("Sunucu/asistan şu bağlantıdan klasör listelemek istiyor: h:/etc\n"
                                    "(gönderildiği biçimiyle: /srv/app/../../etc)\n\n"))
        << up.body;

    auto f = agent_confirm_read("sftp_fetch", "", "plainhost", std::string("/f"), std::nullopt, true);
    EXPECT_TRUE(f.body.starts_with("The server/assistant wants to take a file from this connection and upload it to "
                                   "My Files (server storage): plainhost:/f"));
    EXPECT_EQ(f.confirm, "Allow once");
    EXPECT_EQ(f.severity, confirm::Severity::Error);
}

TEST(ReadConfirm, NameDetailAndPathShowAsTheyAre) {
    auto t = agent_confirm_read("sftp_read", std::string("Shop\0", 5), "u@h\u202e:22", std::string("/etc/\u202eshadow"),
                                std::nullopt, true);
    EXPECT_EQ(t.body,
              "The server/assistant wants to read a file from this connection: h<U+202E>:/etc/<U+202E>shadow"
              "\n\nConnection: Shop<U+0000>\n\nIf you allow it, reads from this connection are not asked again until "
              "the app closes. Deny it if you did not ask for this.\n\nIf you do not answer within 90 s, it is denied.");
    auto q = agent_confirm_read("db_query", "", "h:5432", std::nullopt, std::string("SELECT 1\n FROM t\v"), true);
    EXPECT_NE(q.body.find("\nDetail: SELECT 1\n FROM t<U+000B>\n\n"), std::string::npos) << q.body;
}

TEST(ReadConfirm, ALongPathOrDetailLeavesTheClosingLinesInView) {
    const std::string closing =
        "\n\nIf you allow it, reads from this connection are not asked again until the app closes. Deny it if you "
        "did not ask for this.\n\nIf you do not answer within 90 s, it is denied.";
    // A long path keeps its start and end; its steps up are taken first, so no cut hides where it leads.
    std::string dots;
    for (int i = 0; i < 150; ++i) dots += "/.";
    const struct {
        std::string path, shown;
    } paths[] = {
        {"/home/u/report/" + std::string(20000, 'a') + "/shadow", ": h:/home/u/report/aaa"},
        // Shown as sent too, cut the same way.
        {"/home/u/report/" + std::string(20000, 'a') + "/../../../etc/shadow",
         ": h:/home/etc/shadow\n(as sent: /home/u/report/aaa"},
        {"/home/u/report/" + std::string(300, 'a') + "/../../../etc/ssh" + dots,
         ": h:/home/etc/ssh/\n(as sent: /home/u/report/aaa"},
        {"/srv//data/./x", ": h:/srv/data/x" + closing},
    };
    for (const auto& c : paths) {
        auto p = agent_confirm_read("sftp_read", "", "u@h:22", c.path, std::nullopt, true);
        EXPECT_LT(p.body.size(), 1000u);
        EXPECT_NE(p.body.find(c.shown), std::string::npos) << p.body;
    }
    auto p = agent_confirm_read("sftp_read", "", "u@h:22", paths[0].path, std::nullopt, true);
    EXPECT_NE(p.body.find("aaa…aaa"), std::string::npos) << p.body;
    EXPECT_NE(p.body.find("aaa/shadow" + closing), std::string::npos) << p.body;
    auto sent = agent_confirm_read("sftp_read", "", "u@h:22", paths[1].path, std::nullopt, true);
    EXPECT_NE(sent.body.find("aaa/../../../etc/shadow)" + closing), std::string::npos) << sent.body;

    std::string query = "SELECT 1";
    for (int i = 0; i < 100; ++i) query += "\n--";
    auto q = agent_confirm_read("db_query", "", "h:5432", std::nullopt, query, true);
    EXPECT_LE(std::count(q.body.begin(), q.body.end(), '\n'), 50) << q.body;
    EXPECT_NE(q.body.find("\n--…" + closing), std::string::npos) << q.body;
}

TEST(ReadConfirm, GrantsAreKeyedByConnectionAndWholeTarget) {
    // Grants last as long as the process: each run of the test takes two connection ids no run before
    // it used.
    static std::int64_t next_id = 4242;
    const std::int64_t id = next_id, other = next_id + 1;
    next_id += 2;
    EXPECT_FALSE(agent_session_grant_has(id, "u@h:22"));
    agent_session_grant_add(id, "u@h:22");
    agent_session_grant_add(id, "u@h:22");
    EXPECT_TRUE(agent_session_grant_has(id, "u@h:22"));
    EXPECT_FALSE(agent_session_grant_has(id, "u@h:2222"));
    EXPECT_FALSE(agent_session_grant_has(other, "u@h:22"));
}

}  // namespace dispatch_plan_test
}  // namespace velorn::app::agent::jobs
