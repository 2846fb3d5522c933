#pragma once
// Log-in on a MySQL connection: with a TLS mode that requires encryption nothing that depends on the
// password (a scramble or the clear-text password) leaves before TLS is up; with one that does not,
// the password itself never crosses a network without TLS.

struct st_mysql;

namespace velorn::core::db {

// Set on the handle before mysql_real_connect. The first log-in step then sends the handshake
// response with no credential, after TLS has started; a server that offers no TLS gets nothing at
// all and the connect fails with a TLS error. Once TLS stands, the server's own log-in method runs.
void require_tls_before_login(st_mysql* mysql);

// Set on the handle before mysql_real_connect, for a mode that may go on in plain text. The handshake
// response goes with no credential; the server's own method then runs, over TLS or to a loopback
// address or local socket any, else only a method that never sends the password itself (a server that
// asks for another fails the log-in, with an error naming the method and asking for TLS).
void guard_plain_login(st_mysql* mysql);

}  // namespace velorn::core::db
