#include "app/src/lib/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velorn::app::lib {
namespace {

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

bool web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    UrlHandle u;
    if (!u.h) return std::nullopt;
    std::string s(text);
    // "scheme:///path" has an empty authority. The parser reads extra slashes as one for schemes other than
    // "file": such a URL is read with a stand-in host, which is then dropped.
    const bool no_host =
        lower(std::string(text.substr(0, sep))) != "file" && text.size() > sep + 3 && text[sep + 3] == '/';
    if (no_host) s.insert(sep + 3, "h");
    if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Url url;
    auto scheme = part(u.h, CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    url.scheme = lower(*scheme);
    if (auto host = part(u.h, CURLUPART_HOST); host && !host->empty() && !no_host) {
        url.host = web_scheme(url.scheme) ? lower(*host) : *host;
    }
    if (auto port = part(u.h, CURLUPART_PORT)) {
        const unsigned long n = std::stoul(*port);
        if (n > 65535) return std::nullopt;
        if (default_port(url.scheme) != static_cast<std::uint16_t>(n))
            url.port = static_cast<std::uint16_t>(n);
    }
    url.user = part(u.h, CURLUPART_USER).value_or("");
    url.password = part(u.h, CURLUPART_PASSWORD);
    url.path = part(u.h, CURLUPART_PATH).value_or("");
    return url;
}

std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

bool Url::same_origin(const Url& other) const {
    if (!host || !other.host) return false;
    return scheme == other.scheme && *host == *other.host && effective_port() == other.effective_port();
}

}  // namespace velorn::app::lib
