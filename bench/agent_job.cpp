// A read "db_query" job of 5,000 rows from its arrival to its uploaded result (the stand-in service
// answering the saved connection, the credentials and the uploads, the read dialog answered at once),
// beside `psql --csv -c` of the same query on the same server. The server comes from VELORN_PG_* or is
// started here with scripts/servers/postgres.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/agent/jobs/task.hpp"
#include "app/src/agent/jobs/sql_job.hpp"
#include "bench/support/shell.hpp"
#include "core/src/db/db_ops.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = velorn::app::agent;
using nlohmann::json;

constexpr const char* k_query = "SELECT * FROM bench_agent ORDER BY id";
constexpr int k_rows = 5000;
constexpr const char* k_token = "bench-token";
constexpr const char* k_device = "77";
constexpr const char* k_key = "bench-device-key";

struct Fixture {
    fs::path state;
    std::map<std::string, std::string> env;
    std::unique_ptr<velorn::test::StandInService> service;
    std::shared_ptr<velorn::core::net::HttpClient> http;
    agent::jobs::JobServices tasks;
    std::atomic<int> next_job{0};
    std::string error;

    std::string get(const std::string& k) const {
        auto it = env.find(k);
        return it == env.end() ? "" : it->second;
    }

    Fixture() {
        for (const char* k : {"VELORN_PG_HOST", "VELORN_PG_PORT", "VELORN_PG_USER", "VELORN_PG_PASSWORD",
                              "VELORN_PG_DATABASE"})
            if (const char* v = std::getenv(k)) env[k] = v;
        if (get("VELORN_PG_PORT").empty()) {
            std::string tmpl = (fs::temp_directory_path() / "velorn-bench-agent-XXXXXX").string();
            state = ::mkdtemp(tmpl.data());
            velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/postgres start " +
                                    (state / "postgres").string() + " >/dev/null");
            std::ifstream in(state / "postgres" / "env");
            for (std::string line; std::getline(in, line);)
                if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (get("VELORN_PG_PORT").empty()) {
            error = "no PostgreSQL server";
            return;
        }
        if (!fill()) {
            error = "the rows could not be written";
            return;
        }
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        service->add_users(json::array({json{{"token", k_token}, {"userId", 1}},
                                        json{{"device", k_device}, {"key", k_key}, {"userId", 1}}}));
        auto client = service->client();
        if (!client) {
            error = client.error().text();
            return;
        }
        http = *client;
        const json connection{{"host", get("VELORN_PG_HOST")},   {"port", get("VELORN_PG_PORT")},
                              {"username", get("VELORN_PG_USER")}, {"database", get("VELORN_PG_DATABASE")},
                              {"dbType", "postgresql"},         {"password", get("VELORN_PG_PASSWORD")},
                              {"sslMode", "disable"}};
        (void)service->call("POST", "/__test/device-agent/connections", json{{"1", connection}}.dump());
        tasks.dispatch.client = [this] {
            velorn::core::sync::ClientInputs inputs{service->base_url(), velorn::core::secret_store::SecretText(k_token),
                                                    std::stoll(k_device), k_key};
            return velorn::core::sync::sync_http_client(inputs, http, service->domain());
        };
        tasks.dispatch.device_registered = true;
        tasks.dispatch.ask_read = [](const auto&) { return true; };
        tasks.dispatch.ask_job = [](const auto&) { return false; };
        tasks.emit = [](const auto&) {};
        tasks.execute = [](const agent::jobs::DispatchedJob& d, const agent::jobs::AgentJob& j) {
            return agent::jobs::sql_read_execution(d, j);
        };
        if (!velorn::bench::shell_ok("command -v psql >/dev/null")) error = "psql is not installed";
    }
    ~Fixture() {
        service.reset();
        if (state.empty()) return;
        velorn::bench::shell_ok(std::string(VELORN_SOURCE_DIR) + "/scripts/servers/postgres stop " +
                                (state / "postgres").string() + " >/dev/null");
        fs::remove_all(state);
    }

    bool fill() {
        velorn::core::db::DbState s;
        velorn::core::db::DbOpenRequest r;
        r.session_id = "bench";
        r.db_type = "postgresql";
        r.host = get("VELORN_PG_HOST");
        r.port = static_cast<std::uint16_t>(std::stoi(get("VELORN_PG_PORT")));
        r.database = get("VELORN_PG_DATABASE");
        r.username = get("VELORN_PG_USER");
        r.password = velorn::core::secret_store::SecretText(get("VELORN_PG_PASSWORD"));
        r.ssl_mode = "disable";
        if (!velorn::core::db::db_open_session(s, r)) return false;
        const bool ok = velorn::core::db::db_run_script(
            s, "bench",
            "DROP TABLE IF EXISTS bench_agent; CREATE TABLE bench_agent (id int PRIMARY KEY, name text, amount "
            "numeric(12,2), flag boolean); INSERT INTO bench_agent SELECT g, 'name-' || g, g / 100.0, g % 2 = 0 "
            "FROM generate_series(1, 5000) g").has_value();
        velorn::core::db::db_close_session(s, "bench");
        return ok;
    }

    // One job through its task; true when the service got its "done" body with every row.
    bool run_job(bool check) {
        const std::string id = "bench-" + std::to_string(next_job++);
        (void)service->call("POST", "/__test/device-agent/jobs", json{{id, {{"connectionId", 1}}}}.dump());
        agent::jobs::AgentJob job;
        job.job_id = id;
        job.kind = "db_query";
        job.connection_id = 1;
        job.args = {{"query", k_query}, {"maxRows", k_rows}};
        agent::jobs::agent_job_task(job, tasks);
        if (!check) return true;
        auto results = service->call("GET", "/__test/device-agent/results");
        if (!results) return false;
        for (const auto& r : json::parse(results->body, nullptr, false))
            if (r["jobId"] == id && r["body"]["status"] == "done") return r["body"]["result"]["rows"].size() == k_rows;
        return false;
    }

    std::string psql() const {
        return "PGPASSWORD='" + get("VELORN_PG_PASSWORD") + "' psql -X -q --csv -h " + get("VELORN_PG_HOST") + " -p " +
               get("VELORN_PG_PORT") + " -U " + get("VELORN_PG_USER") + " -d " + get("VELORN_PG_DATABASE") +
               " -c '" + k_query + "' >/dev/null";
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void ours(benchmark::State& st) {
    auto& f = fixture();
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    if (!f.run_job(true)) return st.SkipWithError("the job did not upload its rows");
    for (auto _ : st) f.run_job(false);
    st.counters["rows"] = k_rows;
}

void psql(benchmark::State& st) {
    auto& f = fixture();
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    const std::string cmd = f.psql();
    for (auto _ : st) {
        if (!velorn::bench::shell_ok(cmd)) return st.SkipWithError("psql failed");
    }
    st.counters["rows"] = k_rows;
}

}  // namespace

BENCHMARK(ours)->Name("agent_db_query:ours")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(psql)->Name("agent_db_query:ref:psql")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
