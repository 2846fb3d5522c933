#pragma once
// PQcancel with a bound: libpq's own waits on the cancel connection (its connect, and the read of the
// server's close) have none, so a server that takes the request and never answers would hold the
// caller for good.

#include <libpq-fe.h>

#include <chrono>

namespace velorn::core::db {

// Sends the cancel request of `cancel` and waits for the server's close until `deadline`; past it the
// request is given up. PQcancel runs in a child process of its own (it is safe where only
// signal-safe calls are, as in a child forked from threads), killed and collected at the deadline,
// so nothing is left behind.
void pg_cancel_within(PGcancel* cancel, std::chrono::steady_clock::time_point deadline);

}  // namespace velorn::core::db
