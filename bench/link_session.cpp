// One channel's throughput between two link sessions joined through the WebRTC adapter on loopback
// (64 KiB frames through the session's sink, a channel of the files kind), beside the adapter's bare
// data channel between two peers of the same kind carrying the same messages. Each iteration sends
// 16 MiB and ends when the other side has received all of it. Also the time to open a channel on the
// ready session (p50, p99), beside making the same pre-negotiated data channel on both bare peers and
// waiting for both ends to open (what the session's open adds: the request, the peer's admission and
// its answer on the control channel).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/turns.hpp"
#include "core/src/link/rtc/dc_transport.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/link/rtc/rtc_peers.hpp"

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

// Two bare peers of the adapter, connected on loopback, with an open ordered channel (id 5) whose
// receiving end counts what it receives; or none.
struct BarePair {
    std::unique_ptr<test::rtc::Devices> devices;
    std::optional<test::rtc::ConnectedPair> pair;
    std::shared_ptr<lr::DataChannel> sender;
    std::shared_ptr<lr::DataChannel> receiver;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

BarePair* bare_pair() {
    static std::unique_ptr<BarePair> made = [] {
        auto b = std::make_unique<BarePair>();
        b->devices = test::rtc::Devices::start();
        if (!b->devices) return std::unique_ptr<BarePair>();
        auto* raw = b.get();
        b->pair = test::rtc::connect_pair(*b->devices, {}, [raw](test::rtc::TestPeer& a, test::rtc::TestPeer& peer) {
            raw->sender = a.open_channel({5, "bulk", lr::Delivery::Ordered}).channel;
            lr::ChannelEvents events;
            events.on_message = [c = raw->counter](std::vector<std::uint8_t> m) { c->add(m.size()); };
            auto opened = test::rtc::run(peer.runtime, peer.pc->open_channel({5, "bulk", lr::Delivery::Ordered},
                                                                             std::move(events)));
            if (opened) raw->receiver = std::move(*opened);
        });
        for (int i = 0; i < 2'000 && b->sender && b->sender->state() != lr::ChannelState::Open; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!b->pair || !b->sender || !b->receiver || b->sender->state() != lr::ChannelState::Open) return std::unique_ptr<BarePair>();
        return b;
    }();
    return made.get();
}

void bare(benchmark::State& state) {
    auto* bp = bare_pair();
    if (!bp) {
        state.SkipWithError("no bare channel");
        return;
    }
    auto& sender = bp->sender;
    auto& counter = bp->counter;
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

// The same pre-negotiated data channel made on both bare peers, both ends awaited open, then closed;
// ids cycle through the even counter ids as the session's do.
boost::asio::awaitable<bool> open_bare_both(lr::PeerConnection& a, lr::PeerConnection& b, std::uint8_t id,
                                            std::vector<std::shared_ptr<lr::DetachedChannel>>& out) {
    for (auto* pc : {&a, &b}) {
        auto created = co_await lr::rtc_dc_create(*pc, id, lr::Delivery::Ordered);
        if (!created) co_return false;
        auto detached = co_await lr::rtc_dc_detach(std::move(*created), lr::make_path_holder());
        if (!detached) co_return false;
        out.push_back(std::move(*detached));
    }
    co_return true;
}

void bare_open(benchmark::State& state) {
    auto* bp = bare_pair();
    if (!bp) {
        state.SkipWithError("no bare pair");
        return;
    }
    static std::uint8_t next_id = 16;
    std::vector<double> samples;
    for (auto _ : state) {
        const std::uint8_t id = next_id;
        next_id = next_id < 254 ? static_cast<std::uint8_t>(next_id + 2) : std::uint8_t{16};
        std::vector<std::shared_ptr<lr::DetachedChannel>> ends;
        const auto start = std::chrono::steady_clock::now();
        const bool opened = test::rtc::run(bp->pair->a->runtime, open_bare_both(*bp->pair->a->pc, *bp->pair->b->pc, id, ends));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!opened) {
            state.SkipWithError("bare open failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
        for (auto& end : ends) lr::rtc_close(*end);
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

const bool registered_open = bench::register_turns("session_channel_open", channel_open, {{"rtc_bare_channel", bare_open}},
                                                   [](benchmark::internal::Benchmark* b) {
                                                       b->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
                                                   });

const bool registered = bench::register_turns("session_channel_64k", ours, {{"rtc_bare_channel", bare}},
                                              [](benchmark::internal::Benchmark* b) {
                                                  b->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
                                              });

}  // namespace

BENCHMARK_MAIN();
