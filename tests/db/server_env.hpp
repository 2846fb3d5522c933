#pragma once
// The database servers that scripts/servers/postgres and scripts/servers/mariadb started, read from
// the environment; absent when the script did not run.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/src/db/db_state.hpp"

namespace velorn::test::dbenv {

struct Server {
    std::string host;
    std::uint16_t port = 0;
    std::uint16_t plain_port = 0;  // MariaDB without TLS
    std::string user, password, database, ca;
};

inline std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

inline std::optional<Server> pg_server() {
    auto port = env("VELORN_PG_PORT");
    if (!port) return std::nullopt;
    return Server{env("VELORN_PG_HOST").value_or("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(*port)), 0,
                  env("VELORN_PG_USER").value_or(""), env("VELORN_PG_PASSWORD").value_or(""),
                  env("VELORN_PG_DATABASE").value_or(""), env("VELORN_PG_CA").value_or("")};
}

inline std::optional<Server> mysql_server() {
    auto port = env("VELORN_MYSQL_PORT");
    if (!port) return std::nullopt;
    return Server{env("VELORN_MYSQL_HOST").value_or("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(*port)),
                  static_cast<std::uint16_t>(std::stoi(env("VELORN_MYSQL_PLAIN_PORT").value_or("0"))),
                  env("VELORN_MYSQL_USER").value_or(""), env("VELORN_MYSQL_PASSWORD").value_or(""),
                  env("VELORN_MYSQL_DATABASE").value_or(""), env("VELORN_MYSQL_CA").value_or("")};
}

inline core::db::DbOpenRequest open_request(const Server& s, std::string id, std::optional<std::string> db_type,
                                            std::optional<std::string> ssl_mode = std::nullopt) {
    core::db::DbOpenRequest r;
    r.session_id = std::move(id);
    r.db_type = std::move(db_type);
    r.host = s.host;
    r.port = s.port;
    r.database = s.database;
    r.username = s.user;
    r.password.emplace(s.password);
    r.ssl_mode = std::move(ssl_mode);
    return r;
}

}  // namespace velorn::test::dbenv
