#pragma once
// Absolute URLs read as browsers read them: the WHATWG URL Standard's basic URL parser, without a base
// URL. Where it differs from libcurl's parser (url_split.hpp) it matters for a check: a backslash ends
// the authority of an http URL ("http://8.8.8.8\@127.0.0.1/" names the host 8.8.8.8), the last "@"
// ends the user info, a host is percent-decoded and mapped to ASCII (IDNA), and a host that ends in a
// number is an IPv4 address in any of its forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

struct WebUrl {
    std::string scheme;  // lower case
    bool special = false;  // ftp, file, http, https, ws, wss
    std::string username;  // percent-encoded, as the parser leaves it
    std::string password;
    // The host as serialised: a domain in lower-case ASCII, an IPv4 address in dotted decimal, an
    // IPv6 address compressed and in brackets, or a non-special URL's opaque host as written
    // (percent-encoded); "" for an empty host, none for a URL without one.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;  // serialised: "/a/b", "" for a non-special URL without one, or the opaque path
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Fails with "invalid_url" (detail: why) wherever the standard's parser returns failure. A file URL is
// read only as far as it can fail (its host); its path is kept as written.
Result<WebUrl> parse_web_url(std::string_view input);

// 80, 443, 21 for http/ws, https/wss and ftp; none for other schemes.
std::optional<std::uint16_t> web_default_port(std::string_view scheme);

}  // namespace velorn::core::net
