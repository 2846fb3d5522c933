#include "core/src/grants/api_context.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/session/api_codes.hpp"
#include "core/src/link/api/retry_after.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::core::grants {
namespace {

inline constexpr log::Target k_log{"core::kvm::api"};

bool clean_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

std::string status_code(long status) {
    switch (status) {
        case 401:
            return "unauthorized";
        case 403:
            return "forbidden";
        case 404:
            return "server_unavailable";
        case 409:
            return "conflict";
        case 429:
            return "rate_limited";
        default:
            return "server_error";
    }
}

}  // namespace

Result<ApiContext> api_context_new(std::string base_url, const std::string& session_token,
                                   std::int64_t device_id, const std::string& device_key,
                                   std::shared_ptr<net::HttpClient> client) {
    if (base_url.empty() || session_token.empty() || device_key.empty()) return fail("not_ready");
    const std::string bearer = "Bearer " + session_token;
    if (!clean_value(bearer) || !clean_value(device_key)) return fail("not_ready");
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    ApiContext ctx;
    ctx.base_url = std::move(base_url);
    ctx.client = std::move(client);
    ctx.headers = {
        {"Authorization", bearer}, {"X-Sync-Device", std::to_string(device_id)}, {"X-Sync-Key", device_key}};
    ctx.device_id = device_id;
    return ctx;
}

Result<ApiContext> grants_api_context() {
    auto access = ctx::core_service_access();
    if (!access || !access->session_token || !access->device_id || !access->device_key)
        return fail("not_ready");
    if (!sync::is_service_host(access->base_url)) return fail("not_ready");
    std::int64_t id = 0;
    const std::string& text = *access->device_id;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return fail("not_ready");
    auto client = net::service_http_client();
    if (!client) return fail(client.error());
    return api_context_new(access->base_url, *access->session_token, id, *access->device_key, *client);
}

boost::asio::awaitable<Result<nlohmann::json>> api_request(const ApiContext& ctx, std::string method,
                                                           std::string path,
                                                           std::optional<std::string> json_body,
                                                           std::optional<std::uint64_t> max_answer_bytes) {
    const std::string bucket(link::api::rate_limit_bucket(method, path));
    if (ctx.limiter->in_cooldown(bucket, ctx.clock->now())) co_return fail("rate_limited");
    if (!ctx.limiter->try_acquire(bucket, ctx.clock->now())) {
        k_log.info("kvm: {} yerel hız sınırı", bucket);
        co_return fail("rate_limited");
    }
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = ctx.base_url + path;
    request.headers = ctx.headers;
    request.timeout = ctx.timeout;
    if (max_answer_bytes) request.max_body_in_memory = *max_answer_bytes;
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*json_body);
    }
    auto pending = ctx.client->send(std::move(request));
    auto joined = co_await ctx::async_join(std::move(pending), boost::asio::use_awaitable);
    if (!joined) co_return fail("network", joined.error().what);
    if (!*joined) {
        const std::string& code = (*joined).error().code;
        if (max_answer_bytes && code == "too_large") co_return fail("too_large", (*joined).error().text());
        co_return fail(code == "net:timeout" ? "timeout" : "network", (*joined).error().text());
    }
    const net::HttpResponse& answer = **joined;
    if (answer.status == 429) {
        const auto secs =
            ctx.limiter->on_429(bucket, link::api::retry_after_secs(answer.header("retry-after")), ctx.clock->now());
        k_log.info("kvm: {} 429, {} sn geri çekilme", bucket, secs);
        co_return fail("rate_limited");
    }
    ctx.limiter->clear(bucket);
    auto body = answer.body.empty() ? Result<nlohmann::json>(nullptr) : parse_json(answer.body);
    if (answer.status >= 200 && answer.status <= 299) co_return body ? *body : nlohmann::json(nullptr);
    if (body && body->is_object())
        if (auto e = body->find("error"); e != body->end() && e->is_string())
            co_return fail(e->get_ref<const std::string&>().empty()
                                   ? std::string("server_error")
                                   : kvm::session::api_error_code_sanitize(e->get_ref<const std::string&>()));
    co_return fail(status_code(answer.status));
}

}  // namespace velorn::core::grants
