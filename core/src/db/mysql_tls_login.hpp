#pragma once
// Log-in on a MySQL connection whose TLS mode requires encryption: nothing that depends on the
// password (a scramble or the clear-text password) leaves before TLS is up.

struct st_mysql;

namespace velorn::core::db {

// Set on the handle before mysql_real_connect. The first log-in step then sends the handshake
// response with no credential, after TLS has started; a server that offers no TLS gets nothing at
// all and the connect fails with a TLS error. Once TLS stands, the server's own log-in method runs.
void require_tls_before_login(st_mysql* mysql);

}  // namespace velorn::core::db
