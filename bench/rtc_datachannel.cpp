// Throughput of one WebRTC data channel between two engines in two processes on loopback (64 KiB
// messages), beside a plain TCP socket on loopback carrying the same messages; and the round trip of
// a 64-byte message the other process echoes (rtc_datachannel_rtt, p50 and p99 over 1000 rounds: the
// floor of any round trip through a share, which e2e_share.py sets its own beside); and the throughput
// of a stream the other process echoes in 16 KiB messages with at most 2 MiB on the way
// (rtc_datachannel_echo, VELORN_BENCH_RTC_BYTES each way: the most a tcp share carrying an echo can
// reach, as both directions share the channel's association and each process's stack thread).
//
// The second process is this binary again ("--rtc-peer" / "--tcp-peer"); the WebRTC signalling goes
// over its standard input and output. VELORN_BENCH_RTC_BYTES sets the total (default 1 GiB).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "bench/rtc_side.hpp"
#include "core/src/link/rtc/engine.hpp"

namespace {

namespace lr = velorn::core::link::rtc;
namespace ctx = velorn::core::ctx;
namespace rtc_side = velorn::bench::rtc_side;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_message = 64 * 1024;
constexpr std::uint64_t k_high_water = 256 * 1024;
constexpr std::uint64_t k_low_water = 128 * 1024;

std::uint64_t total_bytes() {
    std::uint64_t total = 1ull << 30;
    if (const char* env = std::getenv("VELORN_BENCH_RTC_BYTES")) total = std::strtoull(env, nullptr, 10);
    total = std::max<std::uint64_t>(total, k_message);
    return (total + k_message - 1) / k_message * k_message;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}


using Pipe = rtc_side::SignalFrames;
using rtc_side::candidate_body;
using rtc_side::candidate_from;

// One side's engine, runtime and peer with channel 0, on loopback.
struct Side : rtc_side::RtcSide {
    bool start(Pipe& pipe, lr::ChannelEvents extra) {
        return RtcSide::start(pipe, std::move(extra), k_low_water, lr::Networks::LoopbackOnly);
    }
};

// ---- the receiving peer process ----

// The answering side's signalling until the parent closes the pipe: the offer answered (then
// `answered` runs), candidates taken. False when the answer could not be made.
template <class Answered>
bool answer_offers(Pipe& pipe, Side& side, Answered answered) {
    while (auto frame = pipe.receive()) {
        auto& [type, body] = *frame;
        if (type == 'O') {
            if (!side.run(side.pc->set_remote_description({lr::SdpType::Offer, body, {}}))) return false;
            auto answer = side.run(side.pc->create_answer());
            if (!answer || !side.run(side.pc->set_local_description(*answer))) return false;
            answered();
            pipe.send('A', answer->sdp);
        } else if (type == 'C') {
            side.run(side.pc->add_remote_candidate(candidate_from(body)));
        }
    }
    return true;
}

int run_rtc_peer(std::uint64_t total) {
    Pipe pipe(STDIN_FILENO, STDOUT_FILENO);
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> reported{false};
    double cpu_start = cpu_seconds();
    Side side;
    lr::ChannelEvents events;
    events.on_message = [&](std::vector<std::uint8_t> m) {
        if (received.fetch_add(m.size()) + m.size() >= total && !reported.exchange(true)) {
            pipe.send('D', std::to_string(cpu_seconds() - cpu_start));
        }
    };
    if (!side.start(pipe, std::move(events))) return 1;
    return answer_offers(pipe, side, [&] { cpu_start = cpu_seconds(); }) ? 0 : 1;
}

// Sends back every message it receives, until the parent closes the pipe.
int run_rtc_echo() {
    Pipe pipe(STDIN_FILENO, STDOUT_FILENO);
    Side side;
    lr::ChannelEvents events;
    events.on_message = [&side](std::vector<std::uint8_t> m) { (void)side.channel->send(m); };
    if (!side.start(pipe, std::move(events))) return 1;
    return answer_offers(pipe, side, [] {}) ? 0 : 1;
}

int run_tcp_peer(std::uint16_t port, std::uint64_t total) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    double cpu_start = cpu_seconds();
    std::vector<char> buffer(k_message);
    std::uint64_t received = 0;
    while (received < total) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) return 1;
        received += static_cast<std::uint64_t>(n);
    }
    std::string cpu = std::to_string(cpu_seconds() - cpu_start) + "\n";
    write_all(fd, cpu.data(), cpu.size());
    ::close(fd);
    return 0;
}

// ---- the sending side ----

struct Child {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
};

Child spawn_self(std::vector<std::string> args) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(down[0], STDIN_FILENO);
        ::dup2(up[1], STDOUT_FILENO);
        ::close(down[0]);
        ::close(down[1]);
        ::close(up[0]);
        ::close(up[1]);
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    return {pid, down[1], up[0]};
}

void reap(Child& child) {
    if (child.to_child >= 0) ::close(child.to_child);
    if (child.from_child >= 0) ::close(child.from_child);
    int status = 0;
    if (child.pid > 0) ::waitpid(child.pid, &status, 0);
}

// The offering side's signalling until the peer closes the pipe: the answer and candidates taken,
// the peer's 'D' frame handed to `done`.
template <class Done>
void take_answer(Pipe& pipe, Side& side, Done done) {
    while (auto frame = pipe.receive()) {
        auto& [type, body] = *frame;
        if (type == 'A') {
            side.run(side.pc->set_remote_description({lr::SdpType::Answer, body, {}}));
        } else if (type == 'C') {
            side.run(side.pc->add_remote_candidate(candidate_from(body)));
        } else if (type == 'D') {
            done(body);
        }
    }
}

void BM_rtc_ours(benchmark::State& state) {
    const std::uint64_t total = total_bytes();
    for (auto _ : state) {
        Child child = spawn_self({"--rtc-peer", std::to_string(total)});
        if (child.pid <= 0) return state.SkipWithError("cannot start the peer process");
        Pipe pipe(child.from_child, child.to_child);
        Side side;
        if (!side.start(pipe, {})) {
            reap(child);
            return state.SkipWithError("cannot start the engine");
        }
        std::mutex done_mutex;
        std::condition_variable done_cv;
        std::optional<double> receiver_cpu;
        std::thread reader([&] {
            take_answer(pipe, side, [&](const std::string& done) {
                std::lock_guard lock(done_mutex);
                receiver_cpu = std::stod(done);
                done_cv.notify_all();
            });
            std::lock_guard lock(done_mutex);
            if (!receiver_cpu) receiver_cpu = -1;
            done_cv.notify_all();
        });

        auto offer = side.run(side.pc->create_offer());
        bool ok = offer && side.run(side.pc->set_local_description(*offer));
        if (ok) pipe.send('O', offer->sdp);
        ok = ok && side.wait_open();

        std::vector<std::uint8_t> message(k_message, 0x5A);
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        for (std::uint64_t sent = 0; ok && sent < total;) {
            if (side.channel->buffered_amount() > k_high_water) {
                std::unique_lock lock(side.mutex);
                side.cv.wait_for(lock, std::chrono::milliseconds(20),
                                 [&] { return side.low || side.failed; });
                side.low = false;
                ok = !side.failed;
                continue;
            }
            ok = side.channel->send(message).has_value();
            sent += k_message;
        }
        {
            std::unique_lock lock(done_mutex);
            done_cv.wait_for(lock, std::chrono::minutes(10), [&] { return receiver_cpu.has_value(); });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double sender_cpu = cpu_seconds() - cpu_start;
        ::close(child.to_child);
        child.to_child = -1;
        ::kill(child.pid, SIGTERM);
        reader.join();
        reap(child);
        if (!ok || !receiver_cpu || *receiver_cpu < 0)
            return state.SkipWithError("the transfer did not complete");
        state.SetIterationTime(seconds);
        state.counters["cpu_sender_s"] = sender_cpu;
        state.counters["cpu_receiver_s"] = *receiver_cpu;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_tcp_ref(benchmark::State& state) {
    const std::uint64_t total = total_bytes();
    for (auto _ : state) {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener);
            return state.SkipWithError("cannot listen on loopback");
        }
        Child child = spawn_self({"--tcp-peer", std::to_string(ntohs(addr.sin_port)), std::to_string(total)});
        int fd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (fd < 0) {
            reap(child);
            return state.SkipWithError("the peer did not connect");
        }
        std::vector<char> message(k_message, 0x5A);
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        bool ok = true;
        for (std::uint64_t sent = 0; ok && sent < total; sent += k_message)
            ok = write_all(fd, message.data(), message.size());
        char ack[64] = {};
        ssize_t n = ok ? ::read(fd, ack, sizeof ack - 1) : -1;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double sender_cpu = cpu_seconds() - cpu_start;
        ::close(fd);
        reap(child);
        if (n <= 0) return state.SkipWithError("the transfer did not complete");
        state.SetIterationTime(seconds);
        state.counters["cpu_sender_s"] = sender_cpu;
        state.counters["cpu_receiver_s"] = std::atof(ack);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

constexpr int k_rtt_rounds = 1000;
constexpr int k_rtt_warmup = 20;

void BM_rtc_rtt(benchmark::State& state) {
    for (auto _ : state) {
        Child child = spawn_self({"--rtc-echo"});
        if (child.pid <= 0) return state.SkipWithError("cannot start the peer process");
        Pipe pipe(child.from_child, child.to_child);
        std::mutex echo_mutex;
        std::condition_variable echo_cv;
        std::deque<std::vector<std::uint8_t>> echoes;
        lr::ChannelEvents events;
        events.on_message = [&](std::vector<std::uint8_t> m) {
            std::lock_guard lock(echo_mutex);
            echoes.push_back(std::move(m));
            echo_cv.notify_all();
        };
        Side side;
        if (!side.start(pipe, std::move(events))) {
            reap(child);
            return state.SkipWithError("cannot start the engine");
        }
        std::thread reader([&] { take_answer(pipe, side, [](const std::string&) {}); });
        auto offer = side.run(side.pc->create_offer());
        bool ok = offer && side.run(side.pc->set_local_description(*offer));
        if (ok) pipe.send('O', offer->sdp);
        ok = ok && side.wait_open();
        std::vector<double> samples;
        std::vector<std::uint8_t> message(64, 0x5A);
        for (int i = 0; ok && i < k_rtt_warmup + k_rtt_rounds; ++i) {
            const auto start = Clock::now();
            ok = side.channel->send(message).has_value();
            std::unique_lock lock(echo_mutex);
            ok = ok && echo_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !echoes.empty(); });
            if (!ok) break;
            echoes.pop_front();
            if (i >= k_rtt_warmup) samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        ::close(child.to_child);
        child.to_child = -1;
        ::kill(child.pid, SIGTERM);
        reader.join();
        reap(child);
        if (!ok) return state.SkipWithError("the echo did not come back");
        std::sort(samples.begin(), samples.end());
        const double p50 = samples[samples.size() / 2];
        state.SetIterationTime(p50 / 1000);
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = samples[samples.size() * 99 / 100];
    }
}

// The message size and window of a tcp share's channel.
constexpr std::size_t k_echo_message = 16 * 1024;
constexpr std::uint64_t k_echo_window = 2 * 1024 * 1024;

void BM_rtc_echo(benchmark::State& state) {
    const std::uint64_t total = total_bytes();
    for (auto _ : state) {
        Child child = spawn_self({"--rtc-echo"});
        if (child.pid <= 0) return state.SkipWithError("cannot start the peer process");
        Pipe pipe(child.from_child, child.to_child);
        std::mutex echo_mutex;
        std::condition_variable echo_cv;
        std::uint64_t echoed = 0;
        lr::ChannelEvents events;
        events.on_message = [&](std::vector<std::uint8_t> m) {
            std::lock_guard lock(echo_mutex);
            echoed += m.size();
            echo_cv.notify_all();
        };
        Side side;
        if (!side.start(pipe, std::move(events))) {
            reap(child);
            return state.SkipWithError("cannot start the engine");
        }
        std::thread reader([&] { take_answer(pipe, side, [](const std::string&) {}); });
        auto offer = side.run(side.pc->create_offer());
        bool ok = offer && side.run(side.pc->set_local_description(*offer));
        if (ok) pipe.send('O', offer->sdp);
        ok = ok && side.wait_open();
        std::vector<std::uint8_t> message(k_echo_message, 0x5A);
        const auto start = Clock::now();
        for (std::uint64_t sent = 0; ok && sent < total; sent += k_echo_message) {
            std::unique_lock lock(echo_mutex);
            ok = echo_cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent - echoed < k_echo_window; });
            lock.unlock();
            ok = ok && side.channel->send(message).has_value();
        }
        if (ok) {
            std::unique_lock lock(echo_mutex);
            ok = echo_cv.wait_for(lock, std::chrono::seconds(60), [&] { return echoed >= total; });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::close(child.to_child);
        child.to_child = -1;
        ::kill(child.pid, SIGTERM);
        reader.join();
        reap(child);
        if (!ok) return state.SkipWithError("the echo did not come back whole");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

BENCHMARK(BM_rtc_ours)
    ->Name("rtc_datachannel_64k:ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tcp_ref)
    ->Name("rtc_datachannel_64k:ref:tcp")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rtc_echo)
    ->Name("rtc_datachannel_echo:ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rtc_rtt)
    ->Name("rtc_datachannel_rtt:ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--rtc-echo") == 0) return run_rtc_echo();
    if (argc == 3 && std::strcmp(argv[1], "--rtc-peer") == 0)
        return run_rtc_peer(std::strtoull(argv[2], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "--tcp-peer") == 0) {
        return run_tcp_peer(static_cast<std::uint16_t>(std::atoi(argv[2])),
                            std::strtoull(argv[3], nullptr, 10));
    }
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
