// The session relay on loopback through the stand-in service, beside the same frames over a bare
// WebSocket echo of the same stand-in (same TLS, same server): round-trip latency (100 round trips
// per iteration) and one-way throughput (64 frames per iteration), with 1 KiB and 64 KiB frames.
// Each case also reports the CPU time per iteration of this process ("cpu_ms": our two ends, or the
// echo's client) and of the stand-in ("service_cpu_ms").

#include <benchmark/benchmark.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "bench/support/process_cpu.hpp"
#include "bench/support/ws_echo_client.hpp"
#include "core/src/ctx/app_runtimes.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/signal/ws_relay.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace asio = boost::asio;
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

template <class T>
velorn::core::ctx::Pending<T> on_link(asio::awaitable<T> task) {
    return velorn::core::ctx::spawn_on(velorn::core::ctx::link_runtime_handle(), std::move(task));
}

// --- fixture --------------------------------------------------------------------------------------

struct Setup {
    std::unique_ptr<velorn::core::ctx::AppRuntimes> runtimes;
    std::unique_ptr<velorn::test::StandInService> service;
    std::shared_ptr<WsRelay> rtt_a, rtt_b, stream_a, stream_b;
    std::unique_ptr<velorn::bench::WsEchoClient> echo;
    std::string error;
    pid_t service_pid = 0;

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
        std::string why;
        echo = velorn::bench::WsEchoClient::open(service->ca_file(), service->domain(),
                                                 static_cast<unsigned short>(service->port()), "/__test/ws-echo", why);
        return echo != nullptr;
    }

    Setup() {
        // The runtimes as the application sets them up; the two ends run where a relayed session's
        // lines run (the links' I/O runtime).
        runtimes = velorn::core::ctx::start_app_runtimes(&error);
        if (!runtimes) return;
        auto started = velorn::test::StandInService::start();
        if (!started) {
            error = "stand-in service: " + started.error().text();
            return;
        }
        service = std::move(*started);
        service_pid = velorn::bench::standin_pid();
        service->add_users({{"token", k_token}, {"userId", 1}});
        if (!pair(rtt_a, rtt_b) || !pair(stream_a, stream_b)) {
            error = "relay sessions could not be opened";
            return;
        }
        on_link(echo_back(rtt_b));
        if (!open_echo()) error = "echo WebSocket could not be opened";
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The CPU time of this process and of the stand-in over a case's iterations.
class CpuUsage {
public:
    explicit CpuUsage(pid_t service) : m_service(service), m_self(velorn::bench::self_cpu_ms()),
                                       m_service_start(velorn::bench::process_cpu_ms(service)) {}
    void report(benchmark::State& state) const {
        const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["cpu_ms"] = (velorn::bench::self_cpu_ms() - m_self) / n;
        if (m_service > 0)
            state.counters["service_cpu_ms"] = (velorn::bench::process_cpu_ms(m_service) - m_service_start) / n;
    }

private:
    pid_t m_service;
    double m_self;
    double m_service_start;
};

void rtt_ours(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const CpuUsage usage(s.service_pid);
    for (auto _ : state) {
        auto done = on_link(relay_round_trips(s.rtt_a, state.range(0), k_round_trips)).join();
        if (!done || !*done) return state.SkipWithError("relay round trip failed");
    }
    usage.report(state);
}

void rtt_ref(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const CpuUsage usage(s.service_pid);
    for (auto _ : state) {
        if (!s.echo->round_trips(state.range(0), k_round_trips))
            return state.SkipWithError("echo round trip failed");
    }
    usage.report(state);
}

void stream_ours(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const CpuUsage usage(s.service_pid);
    for (auto _ : state) {
        auto done = on_link(relay_stream(s.stream_a, s.stream_b, state.range(0), k_stream_frames)).join();
        if (!done || !*done) return state.SkipWithError("relay stream failed");
    }
    usage.report(state);
    state.SetBytesProcessed(state.iterations() * k_stream_frames * state.range(0));
}

void stream_ref(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const CpuUsage usage(s.service_pid);
    for (auto _ : state) {
        if (!s.echo->stream(state.range(0), k_stream_frames))
            return state.SkipWithError("echo stream failed");
    }
    usage.report(state);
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
