#pragma once
// The system's name resolver (getaddrinfo), as numeric address texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

// Every address of a stream socket for `host` ("127.0.0.1", "::1"), in the resolver's order, without
// repeats. `numeric_only`: `host` must be an address text, no query is made. A failure carries the
// resolver's text as its user text.
Result<std::vector<std::string>> resolve_addresses(const std::string& host, std::uint16_t port,
                                                   bool numeric_only = false);

// A resolver of a host's addresses as resolve_addresses gives them.
using AddressResolver = std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// `resolver` (the system's when empty) waited for until `deadline`; none when the deadline came first.
// The system's resolver cannot be stopped: it runs on a thread of its own that ends by itself when it
// returns. A call for a name, port and kind of resolver whose lookup is still under way waits for that
// one rather than starting another. Blocking: call from a thread that may wait.
std::optional<Result<std::vector<std::string>>> resolve_addresses_until(const AddressResolver& resolver,
                                                                        const std::string& host, std::uint16_t port,
                                                                        std::chrono::steady_clock::time_point deadline);

}  // namespace velorn::core::net
