// One channel's throughput between two link sessions joined through the WebRTC adapter on loopback
// (64 KiB frames through the session's sink, a channel of the files kind), beside the adapter's bare
// data channel between two peers of the same kind carrying the same messages. Each iteration sends
// 16 MiB and ends when the other side has received all of it. Also the time to open a channel on the
// ready session (p50, p99), with no reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/turns.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "tests/link_session/session_pair.hpp"
#include "tests/rtc/rtc_peers.hpp"

namespace {

using namespace velorn;
namespace ls = core::link::session;
namespace lr = core::link::rtc;
namespace sp = test::session_pair;

constexpr std::size_t k_message = 64 * 1024;
constexpr int k_messages = 256;
constexpr std::size_t k_high_water = 1024 * 1024;
constexpr std::uint8_t k_files = 3;

// Bytes received, and a wait for a total.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t bytes = 0;
    void add(std::size_t n) {
        {
            std::lock_guard lock(mutex);
            bytes += n;
        }
        cv.notify_all();
    }
    bool wait_for_total(std::uint64_t total) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return bytes >= total; });
    }
};

class CountingHandler final : public ls::ChanHandler {
  public:
    explicit CountingHandler(std::shared_ptr<Counter> counter) : m_counter(std::move(counter)) {}
    std::uint8_t kind() const override { return k_files; }
    void on_open(const ls::ChanContext&) override {}
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t) override {
        m_counter->add(body.size());
        return {};
    }
    void on_close(const ls::CloseCause&) override {}

  private:
    std::shared_ptr<Counter> m_counter;
};

struct CountingService final : ls::ChannelService {
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::uint8_t kind() const override { return k_files; }
    std::expected<std::unique_ptr<ls::ChanHandler>, core::link::caps_registry::Cap> accept(const ls::PeerRecord&,
                                                                                         std::string_view) override {
        return std::make_unique<CountingHandler>(counter);
    }
};

// Waits while more than the high-water mark is queued.
template <class F>
void hold_back(F buffered) {
    while (buffered() > k_high_water) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

std::shared_ptr<CountingService> counting_service() {
    static auto service = std::make_shared<CountingService>();
    return service;
}

// The session pair of the process (its peer's files channels count what they receive), or none.
sp::Pair* session_pair() {
    static std::unique_ptr<sp::Rig> rig = sp::Rig::start();
    static std::unique_ptr<sp::Pair> pair = [] {
        std::string why;
        auto made = rig ? sp::make_pair(*rig, {}, &why) : nullptr;
        if (made) made->b.context->register_service(counting_service());
        return made;
    }();
    return pair.get();
}

void ours(benchmark::State& state) {
    auto* pair = session_pair();
    auto service = counting_service();
    if (!pair) {
        state.SkipWithError("no session pair");
        return;
    }
    const std::vector<std::uint8_t> message(k_message, 0x5a);
    for (auto _ : state) {
        auto opened = sp::run(pair->a.session->open_channel(k_files, "vfiles/1",
                                                             std::make_unique<CountingHandler>(std::make_shared<Counter>())));
        if (!opened) {
            state.SkipWithError("open_channel failed");
            return;
        }
        const auto start_total = [&] {
            std::lock_guard lock(service->counter->mutex);
            return service->counter->bytes;
        }();
        for (int i = 0; i < k_messages; ++i) {
            hold_back([&] { return opened->sink->buffered(opened->channel); });
            if (!opened->sink->send(opened->channel, 0, message)) {
                state.SkipWithError("send failed");
                return;
            }
        }
        if (!service->counter->wait_for_total(start_total + k_message * k_messages)) {
            state.SkipWithError("not all received");
            return;
        }
        pair->a.session->close_channel(opened->channel, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_message * k_messages);
}

void bare(benchmark::State& state) {
    static auto devices = test::rtc::Devices::start();
    static std::optional<test::rtc::ConnectedPair> pair;
    static std::shared_ptr<lr::DataChannel> sender;
    static auto counter = std::make_shared<Counter>();
    static std::shared_ptr<lr::DataChannel> receiver;
    if (!pair && devices) {
        pair = test::rtc::connect_pair(*devices, {}, [&](test::rtc::TestPeer& a, test::rtc::TestPeer& b) {
            sender = a.open_channel({5, "bulk", lr::Delivery::Ordered}).channel;
            lr::ChannelEvents events;
            events.on_message = [c = counter](std::vector<std::uint8_t> m) { c->add(m.size()); };
            auto made = test::rtc::run(b.runtime, b.pc->open_channel({5, "bulk", lr::Delivery::Ordered}, std::move(events)));
            if (made) receiver = std::move(*made);
        });
        for (int i = 0; i < 2'000 && sender && sender->state() != lr::ChannelState::Open; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!pair || !sender || !receiver || sender->state() != lr::ChannelState::Open) {
        state.SkipWithError("no bare channel");
        return;
    }
    const std::vector<std::uint8_t> message(k_message, 0x5a);
    for (auto _ : state) {
        const auto start_total = [&] {
            std::lock_guard lock(counter->mutex);
            return counter->bytes;
        }();
        for (int i = 0; i < k_messages; ++i) {
            hold_back([&] { return sender->buffered_amount(); });
            if (!sender->send(message)) {
                state.SkipWithError("send failed");
                return;
            }
        }
        if (!counter->wait_for_total(start_total + k_message * k_messages)) {
            state.SkipWithError("not all received");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_message * k_messages);
}

// Opening a files channel on the ready session (the request, the peer's admission and its answer),
// then closing it; p50_ms and p99_ms over the run's opens.
void channel_open(benchmark::State& state) {
    auto* pair = session_pair();
    if (!pair) {
        state.SkipWithError("no session pair");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto opened = sp::run(pair->a.session->open_channel(k_files, "vfiles/1",
                                                             std::make_unique<CountingHandler>(std::make_shared<Counter>())));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!opened) {
            state.SkipWithError("open_channel failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
        pair->a.session->close_channel(opened->channel, 0);
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

const bool registered_open = [] {
    benchmark::RegisterBenchmark("session_channel_open:ours", channel_open)
        ->UseManualTime()
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);
    return true;
}();

const bool registered = bench::register_turns("session_channel_64k", ours, {{"rtc_bare_channel", bare}},
                                              [](benchmark::internal::Benchmark* b) {
                                                  b->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
                                              });

}  // namespace

BENCHMARK_MAIN();
