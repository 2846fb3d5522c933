#include "core/src/net/tls_peer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace velorn::core::net {

std::optional<boost::asio::ip::address> resolve_entry(const std::vector<std::string>& entries, const UrlParts& url) {
    const std::string prefix = fmt::format("{}:{}:", url.host, url.port);
    for (const auto& entry : entries) {
        if (!entry.starts_with(prefix)) continue;
        std::string address = entry.substr(prefix.size());
        if (address.size() > 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
        boost::system::error_code ec;
        auto parsed = boost::asio::ip::make_address(address, ec);
        if (!ec) return parsed;
    }
    return std::nullopt;
}

void expect_peer(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
}

}  // namespace velorn::core::net
