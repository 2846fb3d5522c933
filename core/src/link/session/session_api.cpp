#include "core/src/link/session/session_api.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/api/client.hpp"
#include "core/src/link/api/sessions.hpp"

namespace velorn::core::link::session {
namespace {

class ClientSessionApi final : public SessionApi {
  public:
    explicit ClientSessionApi(std::shared_ptr<const api::LinkApiClient> client) : m_client(std::move(client)) {}

    boost::asio::awaitable<api::LinkApiResult<void>> request_channel(std::string session_id,
                                                                     grants::GrantFeature feature,
                                                                     std::optional<std::uint16_t> port) override {
        auto client = m_client;
        co_return co_await api::link_api_request_channel(*client, std::move(session_id), feature, port);
    }
    boost::asio::awaitable<api::LinkApiResult<void>> report_usage(std::string session_id,
                                                                  api::UsageReport report) override {
        auto client = m_client;
        co_return co_await api::link_api_report_usage(*client, std::move(session_id), std::move(report));
    }
    boost::asio::awaitable<api::LinkApiResult<std::optional<std::string>>> renew(std::string session_id) override {
        auto client = m_client;
        co_return co_await api::link_api_renew_session(*client, std::move(session_id));
    }
    boost::asio::awaitable<api::LinkApiResult<void>> end(std::string session_id, std::string reason) override {
        auto client = m_client;
        co_return co_await api::link_api_end_session(*client, std::move(session_id), std::move(reason));
    }

  private:
    std::shared_ptr<const api::LinkApiClient> m_client;
};

}  // namespace

std::shared_ptr<SessionApi> session_api_over(std::shared_ptr<const api::LinkApiClient> client) {
    return std::make_shared<ClientSessionApi>(std::move(client));
}

}  // namespace velorn::core::link::session
