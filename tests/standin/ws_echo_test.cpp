#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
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
// message and reads its reply, then closes.
asio::awaitable<void> echo_session(std::string ca_file, std::string domain, unsigned short port,
                                   std::string target, std::vector<Message> messages, EchoRun& run) {
    beast::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto fail_at = [&](const char* step) { run.error = fmt::format("{}: {}", step, ec.message()); };

    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ca_file, ec);
    if (ec) co_return fail_at("loading the CA");
    tls.set_verify_mode(asio::ssl::verify_peer, ec);

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(co_await asio::this_coro::executor, tls);
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.expires_after(std::chrono::seconds(20));
    co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), token);
    if (ec) co_return fail_at("connect");

    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), domain.c_str());
    ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(domain), ec);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, token);
    if (ec) co_return fail_at("TLS handshake");

    tcp.expires_never();
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = std::chrono::seconds(20);
    timeouts.idle_timeout = std::chrono::seconds(20);
    ws.set_option(timeouts);
    co_await ws.async_handshake(fmt::format("{}:{}", domain, port), target, token);
    if (ec) co_return fail_at("WebSocket handshake");

    for (const Message& message : messages) {
        ws.binary(message.binary);
        co_await ws.async_write(asio::buffer(message.data), token);
        if (ec) co_return fail_at("write");
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, token);
        if (ec) co_return fail_at("read");
        run.replies.push_back({beast::buffers_to_string(buffer.data()), ws.got_binary()});
    }
    co_await ws.async_close(websocket::close_code::normal, token);
    if (ec) co_return fail_at("close");
    run.done = true;
}

EchoRun run_echo(const StandInService& service, std::string ca_file, std::vector<Message> messages) {
    EchoRun run;
    asio::io_context io;
    asio::co_spawn(
        io,
        echo_session(std::move(ca_file), service.domain(), static_cast<unsigned short>(service.port()),
                     "/__test/ws-echo", std::move(messages), run),
        asio::detached);
    io.run_for(std::chrono::seconds(60));
    if (!run.done && run.error.empty()) run.error = "no end within 60 s";
    return run;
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
