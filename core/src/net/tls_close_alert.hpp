#pragma once
// Whether the server of a TLS connection ended it with TLS's closing alert: for an answer whose body
// only the connection's end ends (no length, not chunked), the alert is what tells a whole body from
// one cut short; the library's reads take the bare end of the stream for an end as well.

#include <atomic>
#include <memory>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace velorn::core::net {

// Set once the connection's server has sent the alert.
using CloseAlertSeen = std::shared_ptr<const std::atomic<bool>>;

// Connections made from `ctx` from now on note the alert when it arrives.
void watch_close_alert(SSL_CTX* ctx);

// What the connection has noted (false until the alert arrives); lives on after the connection.
CloseAlertSeen close_alert_seen(SSL* ssl);

}  // namespace velorn::core::net
