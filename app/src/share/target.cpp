#include "app/src/share/target.hpp"

#include <arpa/inet.h>

#include <array>
#include <memory>

#include "core/src/base/ascii.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/ipv4_host.hpp"
#include "core/src/net/resolve.hpp"
#include "core/src/net/web_url.hpp"

namespace velorn::app::share {
namespace {

constexpr const char* k_not_url = "Geçersiz hedef (örn. 192.168.0.21:80)";
constexpr const char* k_only_host_port = "Hedef yalnız sunucu:port olmalı (örn. 192.168.0.21:25565)";
constexpr const char* k_no_host = "Hedefte sunucu yok";
constexpr const char* k_port_needed = "Port gerekli (örn. 192.168.0.21:25565)";
constexpr const char* k_literal_not_local =
    "Yalnız yerel ağ adresi paylaşılabilir (192.168.x.x, 10.x.x.x, …)";
constexpr const char* k_name_not_local = "Bu ad yerel ağ adresine çözümlenmiyor";
constexpr const char* k_resolved_not_local = "Çözümlenen adres yerel ağda değil";

std::unexpected<Error> refuse(std::string text) { return fail(Error::message(std::move(text))); }

bool ipv4_local(const std::array<std::uint8_t, 4>& b) {
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool local_name(std::string_view host) {
    const std::string lower = ascii_lower(host);
    return lower == "localhost" || (lower.size() >= 6 && lower.ends_with(".local"));
}

// The address text as inet_ntop writes it when `host` is a literal IPv4 (dotted-decimal) or IPv6
// address; nullopt for a name.
std::optional<std::string> literal_address(const std::string& host) {
    unsigned char bytes[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return inet_ntop(AF_INET, bytes, text, sizeof text);
    if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return inet_ntop(AF_INET6, bytes, text, sizeof text);
    return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> system_target_resolver(const std::string& host, std::uint16_t port) {
    return core::net::resolve_addresses(host, port);
}

Result<ParsedTarget> p2p_parse_target(std::string_view text, P2pKind kind) {
    const std::string_view trimmed = trim_unicode_space(text);
    const std::string kind_name(p2p_kind_name(kind));
    const std::string url = trimmed.find("://") != std::string_view::npos
                                ? std::string(trimmed)
                                : kind_name + "://" + std::string(trimmed);
    // Read as a browser reads it, so that the host checked is the one the user sees in the address.
    auto parsed = core::net::parse_web_url(url);
    if (!parsed) return refuse(k_not_url);

    if (kind == P2pKind::Http) {
        if (parsed->scheme != "http" && parsed->scheme != "https") return refuse("Yalnız http/https");
    } else {
        if (parsed->scheme != kind_name) return refuse("Hedef " + kind_name + "://sunucu:port olmalı");
        if (!parsed->username.empty() || !parsed->password.empty() ||
            (parsed->path != "/" && !parsed->path.empty()) || parsed->query || parsed->fragment) {
            return refuse(k_only_host_port);
        }
    }

    if (!parsed->host) return refuse(k_no_host);
    std::string_view host = *parsed->host;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host.empty()) return refuse(k_no_host);
    ParsedTarget out;
    out.scheme = parsed->scheme;
    out.host = std::string(host);
    // The opaque host of a tcp or udp target that ends in a number is still an IPv4 address to the
    // resolver: the check and the connection must see the same address.
    if (out.host.find(':') == std::string::npos) {
        auto v4 = core::net::ipv4_host(out.host);
        if (!v4) return refuse(k_not_url);
        if (*v4) out.host = std::move(**v4);
    }

    if (kind == P2pKind::Http) {
        out.port = parsed->port.value_or(out.scheme == "https" ? 443 : 80);
    } else {
        if (!parsed->port || *parsed->port == 0) return refuse(k_port_needed);
        out.port = *parsed->port;
    }
    return out;
}

bool p2p_is_local_addr(std::string_view address) {
    std::string text(address.substr(0, address.find('%')));  // a zone index names no other address
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ipv4_local(v4);
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
    const unsigned first = (unsigned(v6[0]) << 8) | v6[1];
    if ((first & 0xffc0) == 0xfe80 || (first & 0xfe00) == 0xfc00) return true;
    bool zero_head = true;
    for (int i = 0; i < 10; ++i) zero_head = zero_head && v6[i] == 0;
    if (zero_head && v6[10] == 0xff && v6[11] == 0xff) return ipv4_local({v6[12], v6[13], v6[14], v6[15]});
    bool loopback =
        zero_head && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] == 1;
    return loopback;
}

Result<P2pTarget> p2p_check_target_now(std::string_view text, P2pKind kind, const TargetResolver& resolve) {
    auto parsed = p2p_parse_target(text, kind);
    if (!parsed) return std::unexpected(parsed.error());
    const bool named_local = local_name(parsed->host);

    std::vector<std::string> addresses;
    const std::optional<std::string> literal = literal_address(parsed->host);
    if (literal) {
        addresses.push_back(*literal);
    } else {
        auto found = resolve(parsed->host, parsed->port);
        if (!found) return refuse("Çözümlenemedi: " + found.error().text());
        addresses = std::move(*found);
    }
    if (addresses.empty()) return refuse("Çözümlenemedi");

    bool all_local = true;
    for (const std::string& a : addresses) all_local = all_local && p2p_is_local_addr(a);
    if (literal && !all_local) return refuse(k_literal_not_local);
    if (!literal && !named_local && !all_local) return refuse(k_name_not_local);
    if (!all_local) return refuse(k_resolved_not_local);
    return P2pTarget{parsed->scheme, parsed->host, addresses.front(), parsed->port};
}

boost::asio::awaitable<Result<P2pTarget>> p2p_check_target_lan(std::string text, P2pKind kind,
                                                               TargetResolver resolve) {
    auto input =
        std::make_shared<std::pair<std::string, TargetResolver>>(std::move(text), std::move(resolve));
    auto work = [input, kind] { return p2p_check_target_now(input->first, kind, input->second); };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return refuse("Çözümlenemedi: " + done.error().what);
    co_return std::move(*done);
}

std::string p2p_target_text(const P2pTarget& target) {
    const bool v6 = target.host.find(':') != std::string::npos;
    return target.scheme + "://" + (v6 ? "[" : "") + target.host + (v6 ? "]" : "") + ":" +
           std::to_string(target.port);
}

}  // namespace velorn::app::share
