#include "core/src/link/caps_registry/api_client.hpp"

#include <algorithm>
#include <charconv>

#include "core/src/base/json_strict.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/api/retry_after.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::core::link::caps_registry {
namespace {

std::unexpected<CapsApiError> api_fail(std::string code, std::optional<std::chrono::seconds> retry = std::nullopt) {
    return std::unexpected(CapsApiError{std::move(code), retry});
}

std::optional<std::int64_t> parse_id(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return v;
}

std::string status_code(long status) {
    switch (status) {
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "no_device";
        default: return "server_error";
    }
}

}  // namespace

CapsApiResult<CapsApiClient> caps_api_client(const ctx::ServiceAccess& access, std::shared_ptr<net::HttpClient> http) {
    if (!http) return api_fail("not_ready");
    auto id = parse_id(access.device_id);
    if (!id) return api_fail("not_ready");
    auto headers = net::service_auth_headers(access);
    if (!headers) return api_fail("not_ready");
    // With the bearer token the device id (not a secret) still names the calling device, whose own
    // entry the registry reads and writes; the device key goes only where there is no token.
    const bool by_token = std::any_of(headers->begin(), headers->end(),
                                      [](const auto& h) { return h.first == "Authorization"; });
    if (by_token) headers->emplace_back("X-Sync-Device", std::to_string(*id));
    return CapsApiClient{access.base_url, std::move(http), std::move(*headers), *id};
}

CapsApiResult<CapsApiClient> caps_api_client() {
    auto access = ctx::core_service_access();
    if (!access) return api_fail("not_ready");
    auto http = net::service_http_client();
    if (!http) return api_fail("not_ready");
    return caps_api_client(*access, std::move(*http));
}

boost::asio::awaitable<CapsApiResult<nlohmann::json>> caps_api_call(const CapsApiClient& client, std::string method,
                                                                    std::string path,
                                                                    std::optional<nlohmann::ordered_json> body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = client.base + path;
    request.timeout = client.timeout;
    request.connect_timeout = std::min(client.timeout, request.connect_timeout);
    request.headers = client.headers;
    request.follow_same_host_redirects = false;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump();
    }
    auto sent = client.http->send(std::move(request));
    auto joined = co_await ctx::async_join(std::move(sent));
    if (!joined) co_return api_fail("server_unreachable");
    if (!*joined) co_return api_fail(joined->error().code == "net:timeout" ? "timeout" : "server_unreachable");
    const net::HttpResponse& reply = **joined;
    if (reply.status == 429) {
        std::optional<std::chrono::seconds> retry;
        if (auto secs = api::retry_after_secs(reply.header("retry-after")))
            retry = std::chrono::seconds(std::clamp<std::uint64_t>(*secs, 1, 600));
        co_return api_fail("rate_limited", retry);
    }
    auto parsed = parse_json(reply.body, DuplicateKeys::Refuse);
    nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(nullptr);
    if (reply.status >= 200 && reply.status <= 299) co_return value;
    if (value.is_object()) {
        if (auto it = value.find("error"); it != value.end() && it->is_string()) co_return api_fail(it->get<std::string>());
    }
    co_return api_fail(status_code(reply.status));
}

}  // namespace velorn::core::link::caps_registry
