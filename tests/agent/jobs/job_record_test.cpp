#include "app/src/agent/jobs/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/connection_record.hpp"
#include "app/src/agent/jobs/sql_job.hpp"

namespace velorn::app::agent::jobs {
namespace job_record_test {

using nlohmann::json;

TEST(JobRecord, DecodesOrRefusesTheWholeRecord) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"jobId":"j","kind":"db_query"})", true},
        {R"({"jobId":"j","kind":"k","connectionId":-7,"extra":1})", true},
        {R"({"jobId":"j","kind":"k","connectionId":null,"connectionName":null,"timeoutSeconds":null})", true},
        {R"({"jobId":"j","kind":"k","timeoutSeconds":-1})", false},
        {R"({"jobId":"j","kind":"k","timeoutSeconds":1.5})", false},
        {R"({"jobId":"j","kind":"k","timeoutSeconds":"5"})", false},
        {R"({"jobId":"j","kind":"k","connectionId":9223372036854775808})", false},
        {R"({"jobId":"j","kind":"k","connectionId":1.0})", false},
        {R"({"jobId":"j","kind":"k","connectionId":"7"})", false},
        {R"({"jobId":7,"kind":"k"})", false},
        {R"({"kind":"k"})", false},
        {R"({"jobId":"j"})", false},
        {R"({"jobId":"j","kind":"k","connectionName":5})", false},
        {R"([1])", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        auto job = agent_job_from_json(json::parse(c.text));
        EXPECT_EQ(job.has_value(), c.ok) << c.text;
        if (!job) {
            EXPECT_EQ(job.error().code, "bad_args") << c.text;
        }
    }
    auto job = agent_job_from_json(json::parse(R"({"jobId":"j","kind":"k","connectionId":-7})"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->connection_id, -7);
    EXPECT_TRUE(job->args.is_null());
    EXPECT_FALSE(job->connection_name);
}

ConnectionRecord rec(const char* text) { return connection_record_from_json(json::parse(text)); }

TEST(ConnectionRecordFields, DataFirstThenTop) {
    EXPECT_EQ(conn_field_str(rec(R"({"connectionData":"{\"host\":\"a\"}"})"), "host"), "a");
    auto r = rec(R"({"connectionData":{"port":"5433"},"host":"b"})");
    EXPECT_EQ(conn_field_int(r, "port"), 5433);
    EXPECT_EQ(conn_field_str(r, "host"), "b");
    EXPECT_FALSE(conn_field_str(rec(R"({"host":""})"), "host"));
    EXPECT_EQ(conn_field_str(rec(R"({"port":5432})"), "port"), "5432");
    EXPECT_EQ(conn_field_int(rec(R"({"port":"+22"})"), "port"), 22);
    EXPECT_FALSE(conn_field_int(rec(R"({"port":"22x"})"), "port"));
    EXPECT_FALSE(conn_field_int(rec(R"({"port":22.5})"), "port"));
    // Present in data with an unusable value: no fall-through.
    EXPECT_FALSE(conn_field_str(rec(R"({"connectionData":{"host":null},"host":"b"})"), "host"));
    // connectionData that is not JSON stays the string; fields then come from the top.
    EXPECT_EQ(conn_field_str(rec(R"({"connectionData":"{bad","host":"c"})"), "host"), "c");
    auto empty = connection_record_from_json(json());
    EXPECT_FALSE(conn_field_str(empty, "host"));
}

TEST(ConnectionRecordFields, TargetText) {
    struct Case {
        const char* record;
        const char* kind;
        const char* target;
    };
    const Case cases[] = {
        {R"({"username":"root","host":"dbhost","database":"shop","dbType":"postgresql"})", "db_query",
         "root@dbhost:5432/shop"},
        {R"({"host":"cachehost"})", "redis_get", "cachehost:6379"},
        {R"({"username":"u","host":"h"})", "sftp_list", "u@h:22"},
        {R"({"host":"h","dbType":"mysql","database":"d"})", "db_columns", "h:3306/d"},
        {R"({"host":"h","dbType":"MySQL","database":"d"})", "db_columns", "h:3306/d"},
        {R"({"host":"h","dbType":"MariaDB"})", "db_query", "h:3306"},
        {R"({"host":"h","type":1,"dbType":"postgresql"})", "db_tables", "h:3306"},
        {R"({"host":"h","type":"database","dbType":"postgres"})", "db_tables", "h:5432"},
        {R"({"host":"h","database":"d","port":"7"})", "ssh_exec", "h:7"},
        {R"({"host":"h","port":70000})", "redis_get", "h:4464"},
        {R"({})", "ssh_exec", "?:22"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_target(rec(c.record), c.kind), c.target) << c.record;
        // The port shown is the one an SQL job connects to.
        if (!std::string_view(c.kind).starts_with("db_")) continue;
        auto sql = sql_target_of(rec(c.record));
        ASSERT_TRUE(sql) << c.record;
        const std::string target = c.target;
        EXPECT_EQ(std::stoi(target.substr(target.rfind(':') + 1)), sql->port) << c.record;
    }
}

// The credentials must go where the user approved, in every part of the target.
TEST(ConnectionRecordFields, TargetCheckComparesUserHostPortAndDatabase) {
    const char* saved = R"({"username":"app","host":"DBHOST ","port":5432,"database":"shop","dbType":"postgresql"})";
    struct Case {
        const char* credentials;
        bool same;
    };
    const Case cases[] = {
        {R"({"connectionData":{"username":"app","host":"dbhost","port":"5432","database":"shop","password":"p"}})", true},
        {R"({"username":"app","host":"db2","port":5432,"database":"shop"})", false},
        {R"({"username":"app","host":"dbhost","port":5433,"database":"shop"})", false},
        {R"({"username":"root","host":"dbhost","port":5432,"database":"shop"})", false},
        {R"({"host":"dbhost","port":5432,"database":"shop"})", false},
        {R"({"username":"app","host":"dbhost","port":5432,"database":"other"})", false},
        {R"({"username":"app","host":"dbhost","port":5432})", false},
        {R"({"username":"app","port":5432,"database":"shop"})", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        auto r = agent_check_target(rec(saved), rec(c.credentials), "db_query");
        EXPECT_EQ(!r, c.same) << c.credentials;
        if (r) {
            EXPECT_EQ(*r, k_err_target_moved);
        }
    }
    // The database is not part of an SSH target.
    EXPECT_FALSE(agent_check_target(rec(R"({"host":"h","database":"a"})"), rec(R"({"host":"h","database":"b"})"),
                                    "sftp_read"));
    // A saved record without a host: the user never saw where the job goes.
    EXPECT_TRUE(agent_check_target(rec(R"({})"), rec(R"({"host":"h"})"), "sftp_read"));
}

// A Redis job goes to the database the saved connection names (none is 0), not another of the server.
TEST(ConnectionRecordFields, TargetCheckComparesTheRedisDatabase) {
    struct Case {
        const char* kind;
        const char* saved;
        const char* credentials;
        bool same;
    };
    const Case cases[] = {
        {"redis_command", R"({"host":"cache","db":2})", R"({"host":"cache","db":0,"password":"p"})", false},
        {"redis_get", R"({"host":"cache","db":2})", R"({"host":"cache"})", false},
        {"redis_keys", R"({"host":"cache"})", R"({"host":"cache","db":"5"})", false},
        {"redis_keys", R"({"host":"cache","db":"3"})", R"({"connectionData":{"host":"cache","db":3}})", true},
        {"redis_get", R"({"host":"cache"})", R"({"host":"cache","db":0})", true},
        {"sftp_read", R"({"host":"h","db":1})", R"({"host":"h","db":2})", true},
    };
    for (const auto& c : cases) {
        auto r = agent_check_target(rec(c.saved), rec(c.credentials), c.kind);
        EXPECT_EQ(!r, c.same) << c.kind << " " << c.saved << " " << c.credentials;
    }
}

// Nor with less protection than the saved connection asks for.
TEST(ConnectionRecordFields, TargetCheckComparesTheTlsMode) {
    struct Case {
        const char* kind;
        const char* saved;
        const char* credentials;
        bool same;
    };
    const Case cases[] = {
        {"db_query", R"({"host":"db.example","sslMode":"verify-full"})", R"({"host":"db.example","sslMode":"disable"})", false},
        {"db_query", R"({"host":"db.example"})", R"({"host":"db.example","sslMode":"disable"})", false},
        {"db_tables", R"({"host":"db.example","sslMode":"require"})", R"({"host":"db.example","sslMode":" Required "})", true},
        {"db_query", R"({"host":"db.example"})", R"({"host":"db.example","sslMode":"verify-full","password":"p"})", true},
        {"redis_get", R"({"host":"cache.example","tls":"verify"})", R"({"host":"cache.example","tls":"off"})", false},
        {"redis_keys", R"({"host":"cache.example"})", R"({"host":"cache.example","tls":"disable"})", false},
        {"redis_get", R"({"host":"cache.example","tls":"Verify"})", R"({"host":"cache.example","tls":"verify"})", true},
        {"sftp_read", R"({"host":"h"})", R"({"host":"h","sslMode":"disable","tls":"off"})", true},
    };
    for (const auto& c : cases) {
        auto r = agent_check_target(rec(c.saved), rec(c.credentials), c.kind);
        EXPECT_EQ(!r, c.same) << c.kind << " " << c.credentials;
    }
}

TEST(ConnectionRecordFields, CredentialsErrors) {
    struct Case {
        int status;
        std::optional<std::string> code;
        const char* text;
    };
    const Case cases[] = {
        {403, "connection_not_found", "Bu bağlantı bu cihazda asistana açık değil (connection_not_allowed)"},
        {400, "connection_not_allowed", "Bu bağlantı bu cihazda asistana açık değil (connection_not_allowed)"},
        {404, "connection_not_found", "Bağlantı bulunamadı; silinmiş olabilir (connection_not_found)"},
        {409, "job_credentials_unavailable",
         "İşin bağlantı bilgisi alınamadı: iş kapandı, süresi geçti ya da bilgi zaten alındı "
         "(job_credentials_unavailable)"},
        {404, "device_required", "Bu cihaz kayıtlı değil ya da cihaz anahtarı yok (device_required)"},
        {404, std::nullopt, "İşin bağlantı bilgisi alınamadı (HTTP 404)"},
        {401, std::nullopt, "Bu cihaz kayıtlı değil ya da cihaz anahtarı yok (device_required)"},
        {500, "boom", "Bağlantı bilgisi alınamadı (HTTP 500, boom)"},
        {502, std::nullopt, "Bağlantı bilgisi alınamadı (HTTP 502)"},
        {502, "", "Bağlantı bilgisi alınamadı (HTTP 502)"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_credentials_error(c.status, c.code), c.text) << c.status;
}

}  // namespace job_record_test
}  // namespace velorn::app::agent::jobs
