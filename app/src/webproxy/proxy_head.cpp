#include "app/src/webproxy/proxy_head.hpp"

#include <charconv>

namespace velorn::app::webproxy {
namespace {

bool token_char(unsigned char c) { return c > 0x20 && c < 0x7f; }

std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ProxyAsk> read_proxy_head(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return std::nullopt;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    if (!line.substr(last + 1).starts_with("HTTP/1.") || method.empty() || target.empty()) return std::nullopt;
    for (unsigned char c : line.substr(0, last))
        if (c != ' ' && !token_char(c)) return std::nullopt;
    ProxyAsk ask;
    ask.target = std::string(target);
    if (method != "CONNECT") return ask;
    std::string_view host;
    std::string_view port;
    if (target.starts_with('[')) {
        const auto close = target.find(']');
        if (close == std::string_view::npos || target.substr(close + 1, 1) != ":") return std::nullopt;
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    const auto number = port_of(port);
    if (host.empty() || !number) return std::nullopt;
    ask.connect = true;
    ask.host = std::string(host);
    ask.port = *number;
    return ask;
}

}  // namespace velorn::app::webproxy
