#include "core/src/transfer/service_host.hpp"

#include <curl/curl.h>

#include <memory>

namespace velorn::core::transfer {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// A part of a parsed URL; none when absent.
bool part(CURLU* u, CURLUPart which, std::string& out) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return false;
    Text holder(raw);
    out = raw;
    return true;
}

}  // namespace

std::string url_host(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || url.find('\0') != std::string_view::npos) return {};
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
    std::string host;
    if (!part(u.get(), CURLUPART_HOST, host)) return {};
    return lower(host);
}

bool is_service_host(std::string_view url, std::string_view domain) {
    if (domain.empty() || url.find('\0') != std::string_view::npos) return false;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return false;
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    std::string scheme, host, ignored;
    if (!part(u.get(), CURLUPART_SCHEME, scheme) || lower(scheme) != "https") return false;
    if (part(u.get(), CURLUPART_USER, ignored) || part(u.get(), CURLUPART_PASSWORD, ignored)) return false;
    if (!part(u.get(), CURLUPART_HOST, host)) return false;
    host = lower(host);
    const std::string d = lower(std::string(domain));
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

}  // namespace velorn::core::transfer
