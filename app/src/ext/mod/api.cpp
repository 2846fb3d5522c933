#include "app/src/ext/mod/api.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/text.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

namespace velorn::app::ext {

std::string server_error_text(long status, std::string_view body) {
    const auto value = parse_json_or_discarded(body);
    if (value.is_object()) {
        auto it = value.find("message");
        if (it == value.end()) it = value.find("error");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return "HTTP " + std::to_string(status);
}

Result<core::net::HttpResponse> ext_api_get(ExtState& state, core::net::HttpClient& client, const ExtGet& get) {
    std::string base;
    core::secret_store::SecretText token;
    {
        std::lock_guard lock(state.mutex);
        base = state.api_base;
        token = state.token;
    }
    if (base.empty() || token.empty()) return fail(Error::message("oturum yok"));
    core::net::HttpRequest req;
    req.url = base + "/api/ext/v1/" + get.path;
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(token));
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = std::chrono::seconds(120);
    req.max_body_in_memory = get.max_body;
    auto reply = client.perform(std::move(req));
    if (!reply) {
        if (reply.error().code == "too_large") return fail(reply.error());
        return fail(Error::message("sunucuya ulaşılamadı: " + reply.error().text()));
    }
    if (reply->status < 200 || reply->status > 299)
        return fail(Error::message(server_error_text(reply->status, reply->body)));
    return reply;
}

}  // namespace velorn::app::ext
