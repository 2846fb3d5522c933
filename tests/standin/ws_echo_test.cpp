#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Message {
    std::string data;
    bool binary = false;
    bool operator==(const Message&) const = default;
};

struct EchoRun {
    std::vector<Message> replies;
    std::string error;  // the first step that failed
    bool done = false;
};

// Connects to 127.0.0.1:port as `domain` over TLS trusting `ca_file`, opens `target`, sends each
// message and reads its reply, then closes. Blocking calls (the test needs no concurrency); the
// socket's own time-outs keep a silent server from hanging the test.
EchoRun echo_session(const std::string& ca_file, const std::string& domain, unsigned short port,
                     const std::string& target, const std::vector<Message>& messages) {
    EchoRun run;
    beast::error_code ec;
    auto fail_at = [&](const char* step) {
        run.error = fmt::format("{}: {}", step, ec.message());
        return run;
    };

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_file, ec);
    if (ec) return fail_at("loading the CA");
    tls.set_verify_mode(asio::ssl::verify_peer, ec);

    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
    auto& socket = beast::get_lowest_layer(ws);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return fail_at("connect");
    const timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), domain.c_str());
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(domain), ec);
    ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return fail_at("TLS handshake");

    ws.handshake(fmt::format("{}:{}", domain, port), target, ec);
    if (ec) return fail_at("WebSocket handshake");

    for (const Message& message : messages) {
        ws.binary(message.binary);
        ws.write(asio::buffer(message.data), ec);
        if (ec) return fail_at("write");
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) return fail_at("read");
        run.replies.push_back({beast::buffers_to_string(buffer.data()), ws.got_binary()});
    }
    ws.close(websocket::close_code::normal, ec);
    if (ec) return fail_at("close");
    run.done = true;
    return run;
}

EchoRun run_echo(const StandInService& service, std::string ca_file, std::vector<Message> messages) {
    return echo_session(ca_file, service.domain(), static_cast<unsigned short>(service.port()), "/__test/ws-echo",
                        messages);
}

class StandInWebSocket : public ServiceTest {};

TEST_F(StandInWebSocket, EchoesTextAndBinaryOverTheServiceTls) {
    const std::vector<Message> messages = {
        {"hello", false}, {std::string("\x00\x01\xff", 3), true}, {std::string(70000, 'x'), false}};
    const EchoRun run = run_echo(service(), service().ca_file(), messages);
    ASSERT_TRUE(run.done) << run.error;
    EXPECT_EQ(run.replies, messages);

    const nlohmann::json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/__test/ws-echo");
    EXPECT_EQ(log[0]["status"], 101);
}

TEST_F(StandInWebSocket, RefusedUnderAnotherRunsCa) {
    auto other = StandInService::start();
    ASSERT_TRUE(other) << other.error().text();
    const EchoRun run = run_echo(service(), (*other)->ca_file(), {{"hello", false}});
    EXPECT_FALSE(run.done);
    EXPECT_TRUE(run.error.starts_with("TLS handshake")) << run.error;
}

TEST_F(StandInWebSocket, UpgradeCanBeFaulted) {
    service().set_faults({{"path", "/__test/ws-echo"}, {"status", 503}});
    const EchoRun run = run_echo(service(), service().ca_file(), {{"hello", false}});
    EXPECT_FALSE(run.done);
    EXPECT_TRUE(run.error.starts_with("WebSocket handshake")) << run.error;
}

}  // namespace
}  // namespace velorn::test
