#include "core/src/net/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>

namespace velorn::core::net {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return fail("invalid_url", "out of memory");
    // CURLU_NON_SUPPORT_SCHEME: ws and wss are read the same way as http.
    const std::string owned(text);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail("invalid_url", curl_url_strerror(rc));

    auto get = [&](CURLUPart part, unsigned flags, std::string& out) -> CURLUcode {
        char* raw = nullptr;
        CURLUcode r = curl_url_get(u.get(), part, &raw, flags);
        CurlStr owned_raw(raw);
        if (r == CURLUE_OK && raw) out = raw;
        return r;
    };
    UrlParts parts;
    if (get(CURLUPART_SCHEME, 0, parts.scheme) != CURLUE_OK) return fail("invalid_url", "no scheme");
    parts.scheme = lower(parts.scheme);
    if (get(CURLUPART_HOST, 0, parts.host) != CURLUE_OK || parts.host.empty())
        return fail("invalid_url", "no host");
    parts.host = lower(parts.host);
    if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);

    std::string port;
    if (get(CURLUPART_PORT, 0, port) == CURLUE_OK && !port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return fail("invalid_url", "bad port");
        parts.port = static_cast<std::uint16_t>(value);
    } else {
        parts.port = default_port(parts.scheme);
        if (parts.port == 0) return fail("invalid_url", fmt::format("no port for scheme {}", parts.scheme));
    }

    std::string path, query;
    get(CURLUPART_PATH, 0, path);
    get(CURLUPART_QUERY, 0, query);
    parts.target = path.empty() ? "/" : path;
    if (!query.empty()) parts.target += "?" + query;
    return parts;
}

}  // namespace velorn::core::net
