#pragma once
// What an extension's fetch may reach: https URLs of its allowed hosts on port 443, resolved to
// public addresses only (no private, local, shared, documentation, multicast or mapped forms).

#include <sys/socket.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::ext {

// True for an address in one of the blocked IPv4 or IPv6 ranges (mapped and compatible forms
// included); `addr` is a sockaddr_in or sockaddr_in6.
bool proxy_address_blocked(const sockaddr* addr);

// The URL's normalised host when it may be fetched, else the refusal text.
std::expected<std::string, std::string> proxy_url_allowed(std::string_view url, const std::vector<std::string>& hosts);

// The name's addresses (text form) when none is blocked; the refusal or the resolver's error text.
std::expected<std::vector<std::string>, std::string> guarded_resolve(const std::string& host);

}  // namespace velorn::app::ext
