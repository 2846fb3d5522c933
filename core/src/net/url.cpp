#include "core/src/net/url.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/src/net/url_split.hpp"

namespace velorn::core::net {
namespace {

std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

}  // namespace

std::string UrlParts::origin() const {
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", host, v6 ? "]" : "", port);
}

Result<UrlParts> parse_url(std::string_view text) {
    auto split = split_url(text);
    if (!split) return std::unexpected(split.error());
    UrlParts parts;
    parts.scheme = std::move(split->scheme);
    parts.host = std::move(split->host);
    if (parts.host.empty()) return fail("invalid_url", "no host");
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);

    if (split->port) {
        const std::string& port = *split->port;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return fail("invalid_url", "bad port");
        parts.port = static_cast<std::uint16_t>(value);
    } else {
        parts.port = default_port(parts.scheme);
        if (parts.port == 0) return fail("invalid_url", fmt::format("no port for scheme {}", parts.scheme));
    }

    parts.target = split->path;
    if (split->query && !split->query->empty()) parts.target += "?" + *split->query;
    return parts;
}

std::string percent_encode(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

}  // namespace velorn::core::net
