// The session relay on loopback through the stand-in service, beside the same frames over a bare
// WebSocket echo of the same stand-in (same TLS, same server): round-trip latency (100 round trips
// per iteration) and one-way throughput (64 frames per iteration), with 1 KiB and 64 KiB frames.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/signal/ws_relay.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using velorn::core::link::noise_tcp::Bytes;
using velorn::core::link::signal::WsRelay;

constexpr int k_round_trips = 100;
constexpr int k_stream_frames = 64;
constexpr const char* k_token = "bench-user";

// --- ours: two ends of a relay session ------------------------------------------------------------

asio::awaitable<void> echo_back(std::shared_ptr<WsRelay> b) {
    for (;;) {
        auto m = co_await b->recv();
        if (!m || !co_await b->send(std::move(*m))) co_return;
    }
}

asio::awaitable<bool> relay_round_trips(std::shared_ptr<WsRelay> a, std::size_t size, int n) {
    const Bytes frame(size, 0x42);
    for (int i = 0; i < n; ++i) {
        if (!co_await a->send(frame)) co_return false;
        if (!co_await a->recv()) co_return false;
    }
    co_return true;
}

asio::awaitable<void> relay_send_all(std::shared_ptr<WsRelay> a, std::size_t size, int n) {
    for (int i = 0; i < n; ++i)
        if (!co_await a->send(Bytes(size, 0x43))) co_return;
}

asio::awaitable<bool> relay_stream(std::shared_ptr<WsRelay> a, std::shared_ptr<WsRelay> b, std::size_t size, int n) {
    asio::co_spawn(co_await asio::this_coro::executor, relay_send_all(a, size, n), asio::detached);
    for (int i = 0; i < n; ++i)
        if (!co_await b->recv()) co_return false;
    co_return true;
}

// --- reference: a bare WebSocket to the stand-in's echo --------------------------------------------

using EchoSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<bool> echo_round_trips(EchoSocket& ws, std::size_t size, int n) {
    const Bytes frame(size, 0x42);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (int i = 0; i < n && !ec; ++i) {
        co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        buffer.consume(buffer.size());
    }
    co_return !ec;
}

asio::awaitable<void> echo_send_all(EchoSocket& ws, std::size_t size, int n) {
    const Bytes frame(size, 0x43);
    boost::system::error_code ec;
    for (int i = 0; i < n && !ec; ++i)
        co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> echo_stream(EchoSocket& ws, std::size_t size, int n) {
    asio::co_spawn(co_await asio::this_coro::executor, echo_send_all(ws, size, n), asio::detached);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (int i = 0; i < n && !ec; ++i) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        buffer.consume(buffer.size());
    }
    co_return !ec;
}

// --- fixture --------------------------------------------------------------------------------------

struct Setup {
    std::unique_ptr<velorn::test::StandInService> service;
    std::shared_ptr<WsRelay> rtt_a, rtt_b, stream_a, stream_b;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::unique_ptr<EchoSocket> echo;
    std::string error;

    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        auto request = service->prepare("POST", path);
        request.headers = {std::string("Authorization: Bearer ") + k_token, "Content-Type: application/json"};
        request.body = body.dump();
        auto reply = velorn::test::https_request(request);
        return reply && reply->status == 200 ? nlohmann::json::parse(reply->body) : nlohmann::json();
    }

    bool pair(std::shared_ptr<WsRelay>& a, std::shared_ptr<WsRelay>& b) {
        const auto created = post("/api/link/sessions", {{"peerDeviceId", 1}});
        if (!created.is_object()) return false;
        const auto accepted = post("/api/link/sessions/" + created["sessionId"].get<std::string>() + "/accept",
                                   nlohmann::json::object());
        velorn::core::link::signal::RelayOptions options;
        options.extra_ca = velorn::core::net::ExtraCa::load(service->ca_file()).value();
        options.resolve = {service->curl_resolve_entry()};
        using namespace std::chrono_literals;
        auto pa = velorn::core::ctx::core_spawn(
            velorn::core::link::signal::signal_ws_connect(10s, created["relayUrl"], created["ticket"], options));
        auto pb = velorn::core::ctx::core_spawn(
            velorn::core::link::signal::signal_ws_connect(10s, created["relayUrl"], accepted["ticket"], options));
        auto ja = pa.join();
        auto jb = pb.join();
        if (!ja || !*ja || !jb || !*jb) return false;
        a = **ja;
        b = **jb;
        return true;
    }

    bool open_echo() {
        tls.load_verify_file(service->ca_file());
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(service->domain()));
        echo = std::make_unique<EchoSocket>(io, tls);
        boost::system::error_code ec;
        beast::get_lowest_layer(*echo).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service->port())), ec);
        if (ec) return false;
        beast::get_lowest_layer(*echo).socket().set_option(asio::ip::tcp::no_delay(true), ec);  // as the relay does
        SSL_set_tlsext_host_name(echo->next_layer().native_handle(), service->domain().c_str());
        echo->next_layer().handshake(ssl::stream_base::client, ec);
        if (ec) return false;
        echo->handshake(service->domain() + ":" + std::to_string(service->port()), "/__test/ws-echo", ec);
        echo->binary(true);
        return !ec;
    }

    Setup() {
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        service->add_users({{"token", k_token}, {"userId", 1}});
        if (!pair(rtt_a, rtt_b) || !pair(stream_a, stream_b)) {
            error = "relay sessions could not be opened";
            return;
        }
        velorn::core::ctx::core_spawn(echo_back(rtt_b));
        if (!open_echo()) error = "echo WebSocket could not be opened";
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

template <class F>
bool run_here(asio::io_context& io, F make) {
    bool ok = false;
    asio::co_spawn(io, make(), [&ok](std::exception_ptr e, bool r) { ok = !e && r; });
    io.restart();
    io.run();
    return ok;
}

void rtt_ours(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        auto done = velorn::core::ctx::core_spawn(relay_round_trips(s.rtt_a, state.range(0), k_round_trips)).join();
        if (!done || !*done) return state.SkipWithError("relay round trip failed");
    }
}

void rtt_ref(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        if (!run_here(s.io, [&] { return echo_round_trips(*s.echo, state.range(0), k_round_trips); }))
            return state.SkipWithError("echo round trip failed");
    }
}

void stream_ours(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        auto done = velorn::core::ctx::core_spawn(relay_stream(s.stream_a, s.stream_b, state.range(0), k_stream_frames)).join();
        if (!done || !*done) return state.SkipWithError("relay stream failed");
    }
    state.SetBytesProcessed(state.iterations() * k_stream_frames * state.range(0));
}

void stream_ref(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        if (!run_here(s.io, [&] { return echo_stream(*s.echo, state.range(0), k_stream_frames); }))
            return state.SkipWithError("echo stream failed");
    }
    state.SetBytesProcessed(state.iterations() * k_stream_frames * state.range(0));
}

}  // namespace

BENCHMARK(rtt_ours)->Name("relay_rtt100_1k:ours")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rtt_ref)->Name("relay_rtt100_1k:ref:ws-echo")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rtt_ours)->Name("relay_rtt100_64k:ours")->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rtt_ref)->Name("relay_rtt100_64k:ref:ws-echo")->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream_ours)->Name("relay_stream_1k:ours")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream_ref)->Name("relay_stream_1k:ref:ws-echo")->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream_ours)->Name("relay_stream_64k:ours")->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream_ref)->Name("relay_stream_64k:ref:ws-echo")->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
