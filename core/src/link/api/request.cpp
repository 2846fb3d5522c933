#include "core/src/link/api/request.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/api/retry_after.hpp"

namespace velorn::core::link::api {
namespace {

constexpr log::Target k_log{"core::link::api"};

std::string status_code_text(long status) {
    switch (status) {
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "not_found";
        case 409: return "conflict";
        case 413: return "too_large";
        default: return "server_error";
    }
}

nlohmann::json body_value(const std::string& text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

}  // namespace

boost::asio::awaitable<LinkApiResult<nlohmann::json>> link_api_request(const LinkApiClient& client, std::string method,
                                                                       std::string path,
                                                                       std::optional<nlohmann::ordered_json> body,
                                                                       std::size_t headroom) {
    const std::string bucket(rate_limit_bucket(method, path));
    const Instant now = client.clock->now();
    if (const auto cooling = client.limiter->cooldown_secs(bucket, now)) co_return link_rate_limited(cooling);
    if (!client.limiter->try_acquire(bucket, now, headroom)) {
        k_log.info("link: {} yerel hız sınırı", bucket);
        co_return link_rate_limited(client.limiter->window_wait_secs(bucket, now, headroom));
    }

    net::HttpRequest request;
    request.method = std::move(method);
    request.url = client.base_url + path;
    request.timeout = client.timeout;
    request.connect_timeout = std::min(client.timeout, request.connect_timeout);
    request.headers = client.auth_headers;
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump();
    }

    auto joined = co_await ctx::async_join(client.http->send(std::move(request)));
    if (!joined) co_return link_fail("network");
    if (!*joined) {
        const std::string& code = joined->error().code;
        if (code == "net:timeout") co_return link_fail("timeout");
        if (code == "cancelled") co_return link_fail("cancelled");
        co_return link_fail("network");
    }
    const net::HttpResponse& reply = **joined;

    if (reply.status == 429) {
        const auto retry = retry_after_secs(reply.header("retry-after"));
        const std::uint64_t secs = client.limiter->on_429(bucket, retry, client.clock->now());
        k_log.info("link: {} 429, {} sn geri çekilme", bucket, secs);
        co_return link_rate_limited(secs);
    }
    client.limiter->clear(bucket);
    nlohmann::json value = body_value(reply.body);
    if (reply.status >= 200 && reply.status <= 299) co_return value;

    std::string code = status_code_text(reply.status);
    std::optional<std::string> session_id;
    if (value.is_object()) {
        if (auto it = value.find("error"); it != value.end() && it->is_string()) code = it->get<std::string>();
        if (auto it = value.find("sessionId"); it != value.end() && it->is_string()) session_id = it->get<std::string>();
    }
    co_return link_fail(std::move(code), static_cast<std::uint16_t>(reply.status), std::move(session_id));
}

}  // namespace velorn::core::link::api
