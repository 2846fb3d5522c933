#pragma once
// The target of a share: the text the user typed, read as scheme, host and port, and accepted only
// when it is, or resolves only to, an address of the local network. Refusals are the texts the
// front end shows.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/share/kind.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::share {

struct ParsedTarget {
    std::string scheme;  // "http" or "https" for kind http, else the kind's name
    std::string host;    // without brackets; an IPv4 number in any form written dotted-decimal
    std::uint16_t port = 0;
};

struct P2pTarget {
    std::string scheme;
    std::string host;
    std::string address;  // the checked address ("192.168.0.21", "fe80::1"); forwards connect only here
    std::uint16_t port = 0;
};

// The addresses a name resolves to, as numeric texts; a failure's user text is the resolver's.
using TargetResolver =
    std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;

// The system's resolver.
Result<std::vector<std::string>> system_target_resolver(const std::string& host, std::uint16_t port);

// Scheme, host and port of `text` for `kind`; no network access.
Result<ParsedTarget> p2p_parse_target(std::string_view text, P2pKind kind);

// Whether a numeric address text is of the local network (private, loopback, link-local, unique
// local, or such an IPv4 address mapped into IPv6). Anything else, a name among it, is not.
bool p2p_is_local_addr(std::string_view address);

// The whole check, resolving with `resolve` (called on this thread).
Result<P2pTarget> p2p_check_target_now(std::string_view text, P2pKind kind, const TargetResolver& resolve);

// The whole check with the resolver on a blocking thread; resumes on the caller's executor.
boost::asio::awaitable<Result<P2pTarget>> p2p_check_target_lan(std::string text, P2pKind kind,
                                                               TargetResolver resolve);

// "scheme://host:port", an IPv6 host in brackets.
std::string p2p_target_text(const P2pTarget& target);

}  // namespace velorn::app::share
