#include "core/src/kvm/session/api.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace velorn::core::kvm::session {
namespace {

bool is_local_v4(const in_addr& a, bool loopback) {
    const std::uint32_t v = ntohl(a.s_addr);
    const auto in = [&](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
           (loopback && in(0x7F000000, 8));
}

bool is_local_v6(const in6_addr& a, bool loopback) {
    const auto* b = a.s6_addr;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
    static const in6_addr k_loop = IN6ADDR_LOOPBACK_INIT;
    return loopback && std::equal(b, b + 16, k_loop.s6_addr);
}

}  // namespace

Result<KvmApiClient> kvm_api_client() { return grants::grants_api_context(); }

boost::asio::awaitable<Result<nlohmann::json>> kvm_api_request(const KvmApiClient& client, std::string method,
                                                               std::string path,
                                                               std::optional<nlohmann::json> body) {
    std::optional<std::string> text;
    if (body) text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    co_return co_await grants::api_request(client, std::move(method), std::move(path), std::move(text));
}

boost::asio::awaitable<Result<nlohmann::json>> kvm_api_get_bounded(const KvmApiClient& client, std::string path,
                                                                   std::uint64_t max_answer_bytes) {
    std::string method = "GET";
    co_return co_await grants::api_request(client, std::move(method), std::move(path), std::nullopt, max_answer_bytes);
}

boost::asio::awaitable<Result<std::vector<nlohmann::json>>> kvm_api_list_devices(const KvmApiClient& client) {
    std::string method = "GET";
    std::string path = "/api/kvm/devices";
    auto reply = co_await kvm_api_request(client, std::move(method), std::move(path), std::nullopt);
    if (!reply) co_return fail(reply.error());
    if (!reply->is_array()) co_return fail("server_error");
    co_return std::vector<nlohmann::json>(reply->begin(), reply->end());
}

boost::asio::awaitable<Result<nlohmann::json>> kvm_api_put_layout(const KvmApiClient& client, std::int64_t version,
                                                                  nlohmann::ordered_json layout) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["version"] = version;
    body["layout"] = std::move(layout);
    std::optional<std::string> text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string method = "PUT";
    std::string path = "/api/kvm/devices/self/layout";
    co_return co_await grants::api_request(client, std::move(method), std::move(path), std::move(text));
}

boost::asio::awaitable<Result<>> kvm_api_end_session(const KvmApiClient& client, std::string session_id,
                                                     std::string reason) {
    auto id = kvm_api_session_code(session_id);
    if (!id) co_return fail(id.error());
    std::string method = "DELETE";
    std::string path = "/api/kvm/sessions/" + *id;
    nlohmann::json body = {{"reason", api_error_code_sanitize(reason)}};
    auto reply = co_await kvm_api_request(client, std::move(method), std::move(path), std::move(body));
    if (!reply) co_return fail(reply.error());
    co_return Result<>{};
}

boost::asio::awaitable<Result<>> kvm_api_reject_session(const KvmApiClient& client, std::string session_id,
                                                        std::string reason) {
    auto id = kvm_api_session_code(session_id);
    if (!id) co_return fail(id.error());
    if (reason != "busy" && reason != "no_emergency" && reason != "timeout") reason = "denied";
    std::string method = "POST";
    std::string path = "/api/kvm/sessions/" + *id + "/reject";
    nlohmann::json body = {{"reason", reason}};
    auto reply = co_await kvm_api_request(client, std::move(method), std::move(path), std::move(body));
    if (!reply) co_return fail(reply.error());
    co_return Result<>{};
}

Result<RelayTicket> kvm_on_ticket(const nlohmann::json& reply) {
    if (!reply.is_object()) return fail("no_ticket");
    auto ticket = reply.find("ticket");
    if (ticket == reply.end() || !ticket->is_string()) return fail("no_ticket");
    RelayTicket out;
    if (auto url = reply.find("relayUrl"); url != reply.end() && url->is_string()) out.relay_url = url->get<std::string>();
    out.ticket = ticket->get<std::string>();
    return out;
}

void kvm_self_device_json(nlohmann::ordered_json& record, const nlohmann::ordered_json& extra) {
    if (!record.is_object() || !extra.is_object()) return;
    for (const auto& [key, value] : extra.items()) {
        if (key == "screens" || key == "publicKey") continue;
        if (key == "caps" && value.is_object()) {
            auto caps = record.find("caps");
            if (caps == record.end() || !caps->is_object()) continue;
            for (const auto& [ck, cv] : value.items()) (*caps)[ck] = cv;
            continue;
        }
        record[key] = value;
    }
}

std::vector<DeviceAddr> device_addr_json(const nlohmann::json& value, bool allow_loopback) {
    std::vector<DeviceAddr> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (out.size() == 8) break;
        if (!item.is_object()) continue;
        auto ip = item.find("ip");
        auto port = item.find("port");
        if (ip == item.end() || !ip->is_string() || port == item.end() || !port->is_number_integer()) continue;
        if (port->is_number_integer() && !port->is_number_unsigned() && port->get<std::int64_t>() < 0) continue;
        const auto p = port->get<std::uint64_t>();
        if (p < 1024 || p > 65535) continue;
        const std::string text = ip->get<std::string>();
        in_addr v4{};
        in6_addr v6{};
        bool local = false;
        if (text.find(':') == std::string::npos) {
            local = inet_pton(AF_INET, text.c_str(), &v4) == 1 && is_local_v4(v4, allow_loopback);
        } else {
            local = inet_pton(AF_INET6, text.c_str(), &v6) == 1 && is_local_v6(v6, allow_loopback);
        }
        if (local) out.push_back(DeviceAddr{text, static_cast<std::uint16_t>(p)});
    }
    return out;
}

}  // namespace velorn::core::kvm::session
