#include "core/src/net/service_host.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/src/net/service_address.hpp"

namespace velorn::core::net {
namespace {

struct ServiceUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ServiceUrlText {
    void operator()(char* p) const { curl_free(p); }
};

std::string ascii_lower_host(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

// A part of a parsed URL; false when absent.
bool url_part_of(CURLU* u, CURLUPart which, std::string& out) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, 0) != CURLUE_OK || !raw) return false;
    std::unique_ptr<char, ServiceUrlText> holder(raw);
    out = raw;
    return true;
}

}  // namespace

bool is_service_host(std::string_view url, std::string_view domain) {
    if (domain.empty() || url.find('\0') != std::string_view::npos) return false;
    std::unique_ptr<CURLU, ServiceUrlFree> u(curl_url());
    if (!u) return false;
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    std::string scheme, host, ignored;
    if (!url_part_of(u.get(), CURLUPART_SCHEME, scheme) || ascii_lower_host(scheme) != "https") return false;
    if (url_part_of(u.get(), CURLUPART_USER, ignored) || url_part_of(u.get(), CURLUPART_PASSWORD, ignored)) return false;
    if (!url_part_of(u.get(), CURLUPART_HOST, host)) return false;
    host = ascii_lower_host(host);
    const std::string d = ascii_lower_host(std::string(domain));
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

bool is_service_host(std::string_view url) { return is_service_host(url, service_domain()); }

}  // namespace velorn::core::net
