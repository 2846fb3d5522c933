#pragma once
// Opening one driver connection from a session's settings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/db/sql_conn.hpp"
#include "core/src/db/sql_text.hpp"
#include "core/src/net/resolve.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::core::db {

struct SqlConnectParams {
    SqlKind kind = SqlKind::Postgres;
    std::string host;
    std::uint16_t port = 0;
    std::string database;
    std::string user;
    secret_store::SecretText password;  // wiped wherever a copy of the settings ends
    SqlTlsMode tls = SqlTlsMode::Prefer;
    bool read_only = false;
    // A bound on the connect and on every read and write, the log-in's included (0: 30 s for the
    // connect, none after the log-in; statements may run for as long as they take). MySQL only: the
    // side connection of a cancel.
    std::chrono::seconds io_timeout{0};
    // PostgreSQL: the wait for one address of the host (each entry of a list, each address of a name)
    // before the next is tried, within the connect's one bound (`io_timeout`, else 30 s) for all of them:
    // each address waits at most for an even share of what is left of that bound.
    std::chrono::milliseconds address_wait{std::chrono::seconds(30)};
    // PostgreSQL: the resolver of host names (the system's when empty), waited for within that same bound.
    net::AddressResolver resolve;
    // The trusted roots of a verified connection: the system's bundle.
    std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
};

// A failure is a driver error (code "db", or "db_tls" when the driver reports a TLS failure) whose text
// is the driver's display text.
Result<std::unique_ptr<SqlConn>> pg_connect(const SqlConnectParams& params);
Result<std::unique_ptr<SqlConn>> mysql_connect(const SqlConnectParams& params);

// The socket folder libpq reaches for an empty host: PGHOST when it names a folder (or a list of
// them), else the folder libpq was built with; none when the environment names a host for TCP.
std::optional<std::string> pg_default_socket_folder();

}  // namespace velorn::core::db
