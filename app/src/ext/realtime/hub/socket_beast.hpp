#pragma once
// The Beast stream behind HubSocket (internal to the hub's two Beast units: hub_socket_open.cpp opens
// it, hub_socket_io.cpp reads, writes and closes it; each compiles its own Beast operations).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "app/src/ext/realtime/hub/socket.hpp"

namespace velorn::app::ext::hub_detail {

using HubWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

class BeastHubSocket final : public HubSocket, public std::enable_shared_from_this<BeastHubSocket> {
  public:
    BeastHubSocket(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls);

    HubWs& ws() { return m_ws; }

    boost::asio::awaitable<HubItem> read() override;
    boost::asio::awaitable<bool> write(const std::string& text, std::chrono::milliseconds limit) override;
    boost::asio::awaitable<void> close(std::chrono::milliseconds wait) override;
    void drop() override;

  private:
    std::shared_ptr<boost::asio::ssl::context> m_tls;  // outlives the stream that refers to it
    HubWs m_ws;
};

}  // namespace velorn::app::ext::hub_detail
