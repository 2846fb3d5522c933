#pragma once
// URLs as the application reads them (libcurl's URL parser): any scheme, hosts of the web schemes in
// lower case, a port written out only when it differs from the scheme's default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::lib {

struct Url {
    std::string scheme;                 // lower case
    std::optional<std::string> host;    // none when the URL has no host
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string user;                   // empty when none
    std::optional<std::string> password;
    std::string path;  // "/" at least for URLs with a host

    // None when `text` is not an absolute URL with "scheme://".
    static std::optional<Url> parse(std::string_view text);

    // The port in use: the written one, else the scheme's default (http 80, https 443, ws 80, wss 443).
    std::optional<std::uint16_t> effective_port() const;
    // Same scheme, host and effective port; URLs without a host have no such origin and match nothing.
    bool same_origin(const Url& other) const;
};

}  // namespace velorn::app::lib
