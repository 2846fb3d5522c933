#pragma once
// URLs read with libcurl's URL parser: the parts the clients compare and connect to.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

struct UrlParts {
    std::string scheme;  // lower-case
    std::string host;    // lower-case; an IPv6 literal without its brackets
    std::uint16_t port = 0;  // the explicit port, else the scheme's default (80 for http/ws, 443 for https/wss)
    std::string target;  // path and query, "/" when empty

    // Scheme, host and port together: what "the same host" means for redirects.
    std::string origin() const;
};

// Fails with "invalid_url" (detail: the parser's reason) for text that is not an absolute URL with a
// host, or whose scheme has no default port and names none.
Result<UrlParts> parse_url(std::string_view text);

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%XX", upper-case
// hex digits: a path segment or query value that cannot change the URL around it.
std::string percent_encode(std::string_view text);

}  // namespace velorn::core::net
