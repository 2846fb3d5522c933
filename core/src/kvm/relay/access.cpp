// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/kvm/relay/access.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/src/base/ascii.hpp"
#include "core/src/kvm/session/api_codes.hpp"
#include "core/src/net/url_split.hpp"

namespace velorn::core::kvm::relay {
namespace {

std::optional<std::uint16_t> effective_port(const net::UrlSplit& url) {
    if (!url.port) {
        if (url.scheme == "wss" || url.scheme == "https") return 443;
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : *url.port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (url.port->empty()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool kvm_relay_url_allowed(std::string_view api_base, std::string_view relay_url) {
    auto relay = net::split_url(relay_url);
    auto base = net::split_url(api_base);
    if (!relay || !base) return false;
    if (!relay->user.empty() || !relay->password.empty()) return false;
    if (relay->host.empty() || base->host.empty() || ascii_lower(relay->host) != ascii_lower(base->host)) return false;
    const auto relay_port = effective_port(*relay);
    const auto base_port = effective_port(*base);
    if (!relay_port || !base_port || *relay_port != *base_port) return false;
    return relay->scheme == "wss" && base->scheme == "https";
}

boost::asio::awaitable<Result<std::string>> kvm_relay_ticket(const kvm::session::KvmApiClient& client, std::string session_id) {
    auto code = kvm::session::kvm_api_session_code(session_id);
    if (!code) co_return fail("bad_session");
    auto reply = co_await kvm::session::kvm_api_request(client, "POST", fmt::format("/api/kvm/sessions/{}/ticket", *code),
                                               std::nullopt);
    if (!reply) co_return std::unexpected(reply.error());
    if (!reply->is_object()) co_return fail("no_ticket");
    auto ticket = reply->find("ticket");
    if (ticket == reply->end() || !ticket->is_string()) co_return fail("no_ticket");
    co_return ticket->get<std::string>();
}

Result<std::string> kvm_relay_authorization(std::string_view ticket) {
    std::string value = "Kvm ";
    value += ticket;
    for (unsigned char c : value)
        if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return fail("ticket");
    return value;
}

}  // namespace velorn::core::kvm::relay
