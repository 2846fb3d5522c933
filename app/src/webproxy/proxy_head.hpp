#pragma once
// The head of a request the engine sends to its proxy, as far as the web proxy reads it: a CONNECT to
// a host and port (a tunnel for https or wss), or anything else (a plain http request or ws upgrade,
// which names its target in its request line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::webproxy {

// The most a head may take, request line and headers, before the proxy gives up on it.
inline constexpr std::size_t k_max_head = 16 * 1024;

struct ProxyAsk {
    bool connect = false;  // a CONNECT; otherwise `host` is empty and `target` is the request's target
    std::string host;      // without brackets for an IPv6 address
    std::uint16_t port = 0;
    std::string target;    // what the request line names, for the log
};

// The request line of `head` (the bytes up to the blank line). None when it is not an HTTP request
// line, or a CONNECT whose target is not host:port with a port from 1 to 65535.
std::optional<ProxyAsk> read_proxy_head(std::string_view head);

}  // namespace velorn::app::webproxy
