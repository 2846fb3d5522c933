#include "app/src/ext/netproxy/address_filter.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace velorn::app::ext {
namespace {

struct Range4 {
    std::uint32_t net;
    int bits;
};
constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}
constexpr std::array<Range4, 15> k_blocked4 = {{
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
}};

struct Range6 {
    const char* net;
    int bits;
};
constexpr std::array<Range6, 12> k_blocked6 = {{
    {"::", 96},        {"::ffff:0:0", 96}, {"64:ff9b::", 96}, {"64:ff9b:1::", 48}, {"100::", 64},  {"2001::", 32},
    {"2001:db8::", 32}, {"2002::", 16},     {"fc00::", 7},     {"fe80::", 10},      {"fec0::", 10}, {"ff00::", 8},
}};

bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

bool proxy_address_blocked(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
        for (const auto& r : k_blocked4) {
            const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
            if ((a & mask) == (r.net & mask)) return true;
        }
        return false;
    }
    if (addr->sa_family != AF_INET6) return true;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
    const in6_addr any = IN6ADDR_ANY_INIT;
    const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(a, any.s6_addr, 16) == 0 || std::memcmp(a, loop.s6_addr, 16) == 0) return true;
    for (const auto& r : k_blocked6) {
        in6_addr net{};
        inet_pton(AF_INET6, r.net, &net);
        if (prefix_equal(a, net.s6_addr, r.bits)) return true;
    }
    return false;
}

std::expected<std::string, std::string> proxy_url_allowed(std::string_view url, const std::vector<std::string>& hosts) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    const std::string text(url);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected("geçersiz adres");
    if (lower(part(u.get(), CURLUPART_SCHEME).value_or("")) != "https") return std::unexpected("yalnız https");
    const auto user = part(u.get(), CURLUPART_USER);
    if ((user && !user->empty()) || part(u.get(), CURLUPART_PASSWORD))
        return std::unexpected("adreste kullanıcı bilgisi olamaz");
    std::string host = part(u.get(), CURLUPART_HOST).value_or("");
    if (host.empty()) return std::unexpected("adreste ana makine yok");
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = lower(host);
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        return std::unexpected(host + " bu uzantının izinli alan adlarında değil");
    if (auto port = part(u.get(), CURLUPART_PORT); port && *port != "443")
        return std::unexpected("yalnız 443 bağlantı noktası");
    return host;
}

std::expected<std::vector<std::string>, std::string> guarded_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &found);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    std::vector<std::string> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (proxy_address_blocked(a->ai_addr))
            return std::unexpected(host + ": özel/yerel adrese çözülüyor (" + address_text(a->ai_addr) + ")");
        std::string t = address_text(a->ai_addr);
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
    if (out.empty()) return std::unexpected(host + ": adres bulunamadı");
    return out;
}

}  // namespace velorn::app::ext
