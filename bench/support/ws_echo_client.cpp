#include "bench/support/ws_echo_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <vector>

namespace velorn::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WsEchoClient::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws{io, tls};
    beast::flat_buffer buffer;

    bool read_one() {
        beast::error_code ec;
        ws.read(buffer, ec);
        buffer.consume(buffer.size());
        return !ec;
    }
};

WsEchoClient::WsEchoClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WsEchoClient::~WsEchoClient() = default;

std::unique_ptr<WsEchoClient> WsEchoClient::open(const std::string& ca_file, const std::string& domain,
                                                 unsigned short port, const std::string& target, std::string& error) {
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    auto failed = [&](const char* step) {
        error = std::string(step) + ": " + ec.message();
        return nullptr;
    };
    impl->tls.load_verify_file(ca_file, ec);
    if (ec) return failed("loading the CA");
    impl->tls.set_verify_mode(asio::ssl::verify_peer, ec);
    auto& socket = beast::get_lowest_layer(impl->ws);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return failed("connect");
    socket.set_option(asio::ip::tcp::no_delay(true), ec);  // as the relay does
    SSL_set_tlsext_host_name(impl->ws.next_layer().native_handle(), domain.c_str());
    impl->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(domain), ec);
    impl->ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return failed("TLS handshake");
    impl->ws.handshake(domain + ":" + std::to_string(port), target, ec);
    if (ec) return failed("WebSocket handshake");
    impl->ws.binary(true);
    return std::unique_ptr<WsEchoClient>(new WsEchoClient(std::move(impl)));
}

bool WsEchoClient::round_trips(std::size_t size, int n) {
    const std::vector<unsigned char> frame(size, 0x42);
    beast::error_code ec;
    for (int i = 0; i < n; ++i) {
        m_impl->ws.write(asio::buffer(frame), ec);
        if (ec || !m_impl->read_one()) return false;
    }
    return true;
}

bool WsEchoClient::stream(std::size_t size, int n, int window) {
    const std::vector<unsigned char> frame(size, 0x43);
    beast::error_code ec;
    int sent = 0, received = 0;
    while (received < n) {
        while (sent < n && sent - received < window) {
            m_impl->ws.write(asio::buffer(frame), ec);
            if (ec) return false;
            ++sent;
        }
        if (!m_impl->read_one()) return false;
        ++received;
    }
    return true;
}

}  // namespace velorn::bench
