#pragma once
// Where a TLS client dials and whom it expects there: a fixed address from "host:port:address"
// entries before DNS, and the peer name one connection checks.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/net/url.hpp"

using SSL = struct ssl_st;

namespace velorn::core::net {

// The address of the first "host:port:address" entry for the URL's host and port (an IPv6 address in
// brackets or not); entries whose address does not parse are passed over.
std::optional<boost::asio::ip::address> resolve_entry(const std::vector<std::string>& entries, const UrlParts& url);

// The connection checks the peer's certificate for `host`: the address for an IP literal, otherwise
// the name, which it also sends as SNI.
void expect_peer(SSL* ssl, const std::string& host);

}  // namespace velorn::core::net
