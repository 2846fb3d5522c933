// Returning 100,000 rows as the query command's JSON, beside `psql -A -t -c` and `mariadb -B -e`
// writing the same rows (and psql sending PostgreSQL the JSON-row statement our client sends). Each side runs in its own child process so its peak memory can be read
// ("peak_MB"). The servers come from VELORN_PG_* / VELORN_MYSQL_* or are started here with
// scripts/servers/postgres and scripts/servers/mariadb.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/src/db/db_ops.hpp"
#include "core/src/db/sql_text.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velorn::core::db;

constexpr const char* k_rows_query = "SELECT * FROM bench_rows";

// Runs `argv` and returns its peak memory in MB, or a negative value when it failed.
double spawn_peak(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Servers {
    fs::path state;
    std::map<std::string, std::string> env;
    bool pg = false, mysql = false;

    std::string get(const std::string& k) const {
        auto it = env.find(k);
        return it == env.end() ? "" : it->second;
    }

    void load(const fs::path& file) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    Servers() {
        for (const char* k : {"VELORN_PG_HOST", "VELORN_PG_PORT", "VELORN_PG_USER", "VELORN_PG_PASSWORD",
                              "VELORN_PG_DATABASE", "VELORN_MYSQL_HOST", "VELORN_MYSQL_PORT", "VELORN_MYSQL_USER",
                              "VELORN_MYSQL_PASSWORD", "VELORN_MYSQL_DATABASE"})
            if (const char* v = std::getenv(k)) env[k] = v;
        if (get("VELORN_PG_PORT").empty() || get("VELORN_MYSQL_PORT").empty()) {
            std::string tmpl = (fs::temp_directory_path() / "velorn-bench-db-XXXXXX").string();
            state = ::mkdtemp(tmpl.data());
            for (const char* name : {"postgres", "mariadb"}) {
                const std::string script = std::string(VELORN_SOURCE_DIR) + "/scripts/servers/" + name;
                spawn_peak({script, "start", (state / name).string()});
                load(state / name / "env");
            }
        }
        pg = !get("VELORN_PG_PORT").empty() && fill(SqlKind::Postgres);
        mysql = !get("VELORN_MYSQL_PORT").empty() && fill(SqlKind::MySql);
    }
    ~Servers() {
        if (state.empty()) return;
        for (const char* name : {"postgres", "mariadb"})
            spawn_peak({std::string(VELORN_SOURCE_DIR) + "/scripts/servers/" + name, "stop", (state / name).string()});
        fs::remove_all(state);
    }

    DbOpenRequest request(SqlKind kind) const {
        const std::string p = kind == SqlKind::Postgres ? "VELORN_PG_" : "VELORN_MYSQL_";
        DbOpenRequest r;
        r.session_id = "bench";
        r.db_type = kind == SqlKind::Postgres ? "postgresql" : "mysql";
        r.host = get(p + "HOST");
        r.port = static_cast<std::uint16_t>(std::stoi(get(p + "PORT")));
        r.database = get(p + "DATABASE");
        r.username = get(p + "USER");
        r.password = velorn::core::secret_store::SecretText(get(p + "PASSWORD"));
        r.ssl_mode = "disable";
        return r;
    }

    bool fill(SqlKind kind) {
        DbState s;
        if (auto opened = db_open_session(s, request(kind)); !opened) {
            std::fprintf(stderr, "sql_rows: %s: %s\n", kind == SqlKind::Postgres ? "postgres" : "mariadb",
                         opened.error().text().c_str());
            return false;
        }
        const char* script =
            kind == SqlKind::Postgres
                ? "DROP TABLE IF EXISTS bench_rows; CREATE TABLE bench_rows (id int PRIMARY KEY, name text, amount "
                  "numeric(12,2), created timestamp, flag boolean); INSERT INTO bench_rows SELECT g, 'name-' || g, g / "
                  "100.0, timestamp '2024-01-01' + g * interval '1 second', g % 2 = 0 FROM generate_series(1, 100000) g"
                : "DROP TABLE IF EXISTS bench_rows; CREATE TABLE bench_rows (id int PRIMARY KEY, name text, amount "
                  "decimal(12,2), created datetime, flag boolean); INSERT INTO bench_rows SELECT seq, CONCAT('name-', "
                  "seq), seq / 100, '2024-01-01' + INTERVAL seq SECOND, seq % 2 = 0 FROM seq_1_to_100000";
        auto filled = db_run_script(s, "bench", script);
        if (!filled) std::fprintf(stderr, "sql_rows: filling the table: %s\n", filled.error().text().c_str());
        return filled.has_value();
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

// Our side in a child: open, query, write the command's JSON to /dev/null.
double ours_peak(SqlKind kind) {
    const DbOpenRequest req = servers().request(kind);
    const pid_t pid = fork();
    if (pid == 0) {
        DbState s;
        if (!db_open_session(s, req)) _exit(2);
        // The query command's own path: the answer written as the rows come.
        auto r = db_run_query_text(s, "bench", k_rows_query);
        if (!r) _exit(3);
        // The pieces as they are sent, never joined; a row never spans two.
        bool last_row = false;
        FILE* f = std::fopen("/dev/null", "w");
        for (const auto& piece : std::move(*r).take()) {
            last_row = last_row || piece.find("\"id\":100000,") != std::string::npos;
            std::fwrite(piece.data(), 1, piece.size(), f);
        }
        std::fclose(f);
        _exit(last_row ? 0 : 3);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

template <class Run>
void measure(benchmark::State& state, bool available, Run run) {
    if (!available) {
        state.SkipWithError("database server not available");
        return;
    }
    double peak = 0;
    for (auto _ : state) {
        peak = run();
        if (peak < 0) {
            state.SkipWithError("run failed");
            return;
        }
    }
    state.counters["peak_MB"] = peak;
    state.counters["rows"] = 100000;
}

void pg_ours(benchmark::State& st) {
    measure(st, servers().pg, [] { return ours_peak(SqlKind::Postgres); });
}
void pg_psql(benchmark::State& st) {
    const auto& s = servers();
    measure(st, s.pg, [&] {
        setenv("PGPASSWORD", s.get("VELORN_PG_PASSWORD").c_str(), 1);
        return spawn_peak({"psql", "-X", "-A", "-t", "-h", s.get("VELORN_PG_HOST"), "-p", s.get("VELORN_PG_PORT"), "-U",
                           s.get("VELORN_PG_USER"), "-d", s.get("VELORN_PG_DATABASE"), "-c", k_rows_query});
    });
}
// psql sending the statement our client sends on PostgreSQL (each row as the server's JSON text): the
// server's share of the time, which the plain query does not pay.
void pg_psql_wrapped(benchmark::State& st) {
    const auto& s = servers();
    measure(st, s.pg, [&] {
        setenv("PGPASSWORD", s.get("VELORN_PG_PASSWORD").c_str(), 1);
        return spawn_peak({"psql", "-X", "-A", "-t", "-h", s.get("VELORN_PG_HOST"), "-p", s.get("VELORN_PG_PORT"), "-U",
                           s.get("VELORN_PG_USER"), "-d", s.get("VELORN_PG_DATABASE"), "-c",
                           pg_row_wrapper(k_rows_query)});
    });
}
void my_ours(benchmark::State& st) {
    measure(st, servers().mysql, [] { return ours_peak(SqlKind::MySql); });
}
void my_cli(benchmark::State& st) {
    const auto& s = servers();
    measure(st, s.mysql, [&] {
        return spawn_peak({"mariadb", "--no-defaults", "-B", "-h", s.get("VELORN_MYSQL_HOST"), "-P",
                           s.get("VELORN_MYSQL_PORT"), "-u", s.get("VELORN_MYSQL_USER"),
                           "-p" + s.get("VELORN_MYSQL_PASSWORD"), s.get("VELORN_MYSQL_DATABASE"), "-e", k_rows_query});
    });
}

}  // namespace

BENCHMARK(pg_ours)->Name("sql_rows_postgres:ours")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(pg_psql)->Name("sql_rows_postgres:ref:psql")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(pg_psql_wrapped)
    ->Name("sql_rows_postgres:ref:psql-wrapped")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(my_ours)->Name("sql_rows_mariadb:ours")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(my_cli)->Name("sql_rows_mariadb:ref:mariadb")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
