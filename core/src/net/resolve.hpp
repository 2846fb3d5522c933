#pragma once
// The system's name resolver (getaddrinfo), as numeric address texts.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

// Every address of a stream socket for `host` ("127.0.0.1", "::1"), in the resolver's order, without
// repeats. `numeric_only`: `host` must be an address text, no query is made. A failure carries the
// resolver's text as its user text.
Result<std::vector<std::string>> resolve_addresses(const std::string& host, std::uint16_t port,
                                                   bool numeric_only = false);

}  // namespace velorn::core::net
