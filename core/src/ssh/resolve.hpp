#pragma once
// Naming the server's address within the connection's time limit: the system's resolver cannot be
// stopped, so it runs on a thread of its own that ends by itself when the resolver returns; the caller
// stops waiting at the limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::core::ssh {

// The numeric address ("127.0.0.1", "::1") of `host`, or the resolver's failure text.
using HostResolver = std::function<Result<std::string>(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo): the first address of a stream socket for `host`.
Result<std::string> system_resolve(const std::string& host, std::uint16_t port);

// `host` at once when it is numeric; else `resolver`'s answer, or a failure once `limit` has passed.
Result<std::string> resolve_within(const HostResolver& resolver, const std::string& host, std::uint16_t port,
                                   std::chrono::steady_clock::duration limit);

}  // namespace velorn::core::ssh
