// Redis GET/SET round trips through the client beside redis-benchmark on the same server: one caller
// waiting for each reply in turn (against one redis-benchmark client), and 50 callers sharing the
// session's one connection (against 50 redis-benchmark clients). Figures are the time for 1000
// requests. The server is the test server of VELORN_REDIS_PORT, or one started here on loopback. The
// client and its callers run on the application's Redis runtime ("velorn-redis", one worker), as the
// application's Redis commands do.

#include <benchmark/benchmark.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "core/src/ctx/app_runtimes.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/redis/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace velorn::core;

constexpr int k_requests = 1000;

struct Server {
    std::uint16_t port = 0;
    FILE* log = nullptr;  // the server's output, while this process runs it
    ~Server() {
        if (log) {
            std::system(fmt::format("redis-cli -p {} shutdown nosave >/dev/null 2>&1", port).c_str());
            ::pclose(log);
        }
    }
};

// A port no one listens on now (another process may still take it before the server does).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

Server& server() {
    static Server s = [] {
        Server made;
        if (const char* p = std::getenv("VELORN_REDIS_PORT")) {
            made.port = static_cast<std::uint16_t>(std::atoi(p));
            return made;
        }
        // The server runs in the foreground and logs to its output: it is ready when it says so, and a
        // port taken in the meantime ends it, when another is tried.
        for (int attempt = 0; attempt < 5 && !made.log; ++attempt) {
            const std::uint16_t port = free_port();
            if (port == 0) break;
            const auto cmd = fmt::format(
                "exec redis-server --bind 127.0.0.1 --port {} --save '' --appendonly no --daemonize no "
                "--logfile ''",
                port);
            FILE* out = ::popen(cmd.c_str(), "r");
            if (!out) break;
            std::array<char, 1024> line{};
            bool ready = false;
            while (!ready && std::fgets(line.data(), line.size(), out)) {
                ready = std::strstr(line.data(), "Ready to accept connections") != nullptr;
            }
            if (ready) {
                made.port = port;
                made.log = out;
            } else {
                ::pclose(out);
            }
        }
        if (!made.log) {
            std::fprintf(stderr, "redis-server could not start\n");
            std::abort();
        }
        return made;
    }();
    return s;
}

// The runtimes as the application sets them up; they live until the process ends.
const ctx::RuntimeHandle& redis_runtime() {
    static const ctx::RuntimeHandle rt = [] {
        std::string error;
        static auto runtimes = ctx::start_app_runtimes(&error);
        if (!runtimes) {
            std::fprintf(stderr, "bench redis_roundtrip: %s\n", error.c_str());
            std::_Exit(1);
        }
        return runtimes->redis->handle();
    }();
    return rt;
}

redis::Client& client() {
    static redis::Client c = [] {
        redis::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = server().port;
        auto made = redis::Client::connect_single(o, redis_runtime()).join();
        if (!made || !*made) {
            std::fprintf(stderr, "cannot connect to redis on port %u\n", o.port);
            std::abort();
        }
        return **made;
    }();
    return c;
}

// One caller: `n` requests, alternately SET and GET, each awaited before the next.
asio::awaitable<bool> caller(redis::Client c, int n, int id) {
    const std::string key = "bench:" + std::to_string(id);
    for (int i = 0; i < n; ++i) {
        redis::Command cmd = i % 2 == 0 ? redis::Command{"SET", key, "xxx"} : redis::Command{"GET", key};
        auto r = co_await ctx::async_join(c.query(std::move(cmd)));
        if (!r || !*r) co_return false;
    }
    co_return true;
}

void run_callers(benchmark::State& state, int callers) {
    auto& c = client();
    for (auto _ : state) {
        std::vector<ctx::Pending<bool>> running;
        for (int i = 0; i < callers; ++i) running.push_back(ctx::spawn_on(redis_runtime(), caller(c, k_requests / callers, i)));
        for (auto& r : running) {
            if (!r.join().value_or(false)) state.SkipWithError("request failed");
        }
    }
}

// redis-benchmark's requests per second for SET and GET, averaged, as the time for 1000 requests.
void run_reference(benchmark::State& state, int clients) {
    const auto cmd = fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c {} -n {} -t set,get -d 3 --csv 2>/dev/null",
                                 server().port, clients, 20000);
    for (auto _ : state) {
        FILE* out = ::popen(cmd.c_str(), "r");
        if (!out) {
            state.SkipWithError("redis-benchmark not found");
            return;
        }
        std::array<char, 512> line{};
        double sum = 0;
        int count = 0;
        while (std::fgets(line.data(), line.size(), out)) {
            double rps = 0;
            char name[16];
            if (std::sscanf(line.data(), "\"%15[A-Z]\",\"%lf\"", name, &rps) == 2 && rps > 0) {
                sum += rps;
                ++count;
            }
        }
        ::pclose(out);
        if (count == 0) {
            state.SkipWithError("no figures from redis-benchmark");
            return;
        }
        state.SetIterationTime(k_requests / (sum / count));
    }
}

void redis_roundtrip_ours(benchmark::State& state) { run_callers(state, 1); }
void redis_roundtrip_ref_redis_benchmark(benchmark::State& state) { run_reference(state, 1); }
void redis_shared_50_ours(benchmark::State& state) { run_callers(state, 50); }
void redis_shared_50_ref_redis_benchmark(benchmark::State& state) { run_reference(state, 50); }

}  // namespace

BENCHMARK(redis_roundtrip_ours)->Name("redis_roundtrip:ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(redis_roundtrip_ref_redis_benchmark)
    ->Name("redis_roundtrip:ref:redis-benchmark")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(redis_shared_50_ours)->Name("redis_shared_50:ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(redis_shared_50_ref_redis_benchmark)
    ->Name("redis_shared_50:ref:redis-benchmark")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

BENCHMARK_MAIN();
