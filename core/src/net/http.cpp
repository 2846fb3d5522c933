#include "core/src/net/http.hpp"

#include "core/src/net/body_pipe.hpp"
#include "core/src/net/curl_multi.hpp"
#include "core/src/net/curl_transfer.hpp"

namespace velorn::core::net {
namespace {

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient(std::shared_ptr<CurlMulti> multi, ClientConfig config)
        : m_multi(std::move(multi)), m_config(std::move(config)) {}
    ~CurlHttpClient() override { m_multi->shutdown(); }

    ctx::Pending<Result<HttpResponse>> send(HttpRequest request) override { return start(std::move(request), {}, false); }

    ctx::Pending<Result<HttpResponse>> start(HttpRequest request, std::shared_ptr<BodyPipe> pipe, bool pipe_body) {
        auto transfer = Transfer::create(std::move(request), m_config, std::move(pipe), pipe_body);
        if (!transfer) return ctx::Pending<Result<HttpResponse>>::ready(fail(std::move(transfer).error()));
        auto pending = (*transfer)->done.pending();
        m_multi->start(std::move(*transfer));
        return pending;
    }

private:
    std::shared_ptr<CurlMulti> m_multi;
    const ClientConfig m_config;
};

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

ctx::Pending<Result<HttpResponse>> send_piped(HttpClient& client, HttpRequest request, std::shared_ptr<BodyPipe> pipe,
                                              bool pipe_body) {
    auto* curl = dynamic_cast<CurlHttpClient*>(&client);
    if (!curl) return ctx::Pending<Result<HttpResponse>>::ready(fail("invalid_request", "not a streaming client"));
    return curl->start(std::move(request), std::move(pipe), pipe_body);
}

Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options) {
    ClientConfig config;
    config.extra_ca = VL_TRY(load_extra_ca(options.extra_ca_file));
    config.resolve = std::move(options.resolve);
    config.user_agent = std::move(options.user_agent);
    auto multi = VL_TRY(CurlMulti::create(options.max_connections_per_host));
    return std::unique_ptr<HttpClient>(new CurlHttpClient(std::move(multi), std::move(config)));
}

}  // namespace velorn::core::net
