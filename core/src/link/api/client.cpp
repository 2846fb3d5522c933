#include "core/src/link/api/client.hpp"

#include "core/src/net/service_http.hpp"

namespace velorn::core::link::api {

LinkApiResult<LinkApiClient> link_api_client(const ctx::ServiceAccess& access, std::shared_ptr<net::HttpClient> http) {
    auto headers = net::service_auth_headers(access);
    if (!headers || !http) return link_fail("not_ready");
    LinkApiClient client;
    client.base_url = access.base_url;
    while (client.base_url.ends_with('/')) client.base_url.pop_back();  // paths bring their own slash
    client.http = std::move(http);
    client.auth_headers = std::move(*headers);
    return client;
}

LinkApiResult<LinkApiClient> link_api_client() {
    auto access = ctx::core_service_access();
    if (!access) return link_fail("not_ready");
    auto http = net::service_http_client();
    if (!http) return link_fail("not_ready");
    return link_api_client(*access, std::move(*http));
}

}  // namespace velorn::core::link::api
