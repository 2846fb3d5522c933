#include "core/src/net/service_host.hpp"

#include <string>

#include "core/src/base/ascii.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/url_split.hpp"

namespace velorn::core::net {

bool is_service_host(std::string_view url, std::string_view domain) {
    if (domain.empty() || url.find('\0') != std::string_view::npos) return false;
    auto parts = split_url(url);
    if (!parts || parts->scheme != "https" || !parts->user.empty() || !parts->password.empty()) return false;
    // An IPv6 literal compares without its brackets, as the service's domain holds it.
    std::string_view host = parts->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string d = ascii_lower(domain);
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

bool is_service_host(std::string_view url) { return is_service_host(url, service_domain()); }

}  // namespace velorn::core::net
