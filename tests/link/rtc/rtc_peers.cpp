#include "tests/link/rtc/rtc_peers.hpp"

#include <stdexcept>

namespace velorn::test::rtc {

lr::ChannelEvents ChannelProbe::recorder() const {
    lr::ChannelEvents events;
    events.on_open = [opened = opened] { opened->push(true); };
    events.on_message = [messages = messages](std::vector<std::uint8_t> m) { messages->push(std::move(m)); };
    events.on_close = [closed = closed](std::optional<Error> e) { closed->push(std::move(e)); };
    events.on_text = [texts = texts](std::string text) { texts->push(std::move(text)); };
    return events;
}

lr::ChannelEvents ChannelProbe::arrival_recorder() const {
    lr::ChannelEvents events;
    events.on_open = [opened = opened] { opened->push(true); };
    events.on_arrival = [arrivals = arrivals] { arrivals->push(true); };
    events.on_close = [closed = closed](std::optional<Error> e) { closed->push(std::move(e)); };
    return events;
}

std::shared_ptr<TestPeer> TestPeer::create(core::ctx::RuntimeHandle rt, lr::Engine& engine,
                                           lr::PeerConfig config, bool take_announced,
                                           const std::function<void(lr::PeerEvents&)>& more_events) {
    auto peer = std::make_shared<TestPeer>();
    peer->runtime = rt;
    std::weak_ptr<TestPeer> weak = peer;
    lr::PeerEvents events;
    events.on_state = [states = peer->states](lr::StateChange change) { states->push(std::move(change)); };
    events.on_candidate = [weak](std::optional<lr::IceCandidate> candidate) {
        auto self = weak.lock();
        if (!self || !candidate) return;
        std::shared_ptr<TestPeer> remote;
        {
            std::lock_guard lock(self->m_mutex);
            if (!self->m_withholding) remote = self->m_remote.lock();
        }
        if (remote) remote->deliver(std::move(*candidate));
    };
    if (take_announced) {
        events.on_channel = [announced = peer->announced, by_arrival = peer->announced_by_arrival](
                                std::shared_ptr<lr::DataChannel> channel) {
            ChannelProbe probe;
            probe.channel = std::move(channel);
            auto probe_events = by_arrival->load() ? probe.arrival_recorder() : probe.recorder();
            announced->push(std::move(probe));
            return probe_events;
        };
    }
    if (more_events) more_events(events);
    auto made = run(rt, engine.create_peer(std::move(config), std::move(events)));
    if (!made) throw std::runtime_error("create_peer: " + made.error().text());
    peer->pc = std::move(*made);
    return peer;
}

std::optional<lr::StateChange> TestPeer::wait_state(lr::ConnState state, std::chrono::milliseconds within) {
    return states->take_if([state](const lr::StateChange& c) { return c.state == state; }, within);
}

ChannelProbe TestPeer::open_channel(lr::ChannelOptions options) {
    ChannelProbe probe;
    auto made = run(runtime, pc->open_channel(std::move(options), probe.recorder()));
    if (!made) throw std::runtime_error("open_channel: " + made.error().text());
    probe.channel = std::move(*made);
    return probe;
}

void TestPeer::trickle_to(std::shared_ptr<TestPeer> remote) {
    std::lock_guard lock(m_mutex);
    m_remote = remote;
}

void TestPeer::withhold_candidates() {
    std::lock_guard lock(m_mutex);
    m_withholding = true;
}

void TestPeer::deliver(lr::IceCandidate candidate) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) {
            m_queued.push_back(std::move(candidate));
            return;
        }
    }
    core::ctx::spawn_on(runtime, pc->add_remote_candidate(std::move(candidate)));
}

void TestPeer::accept_candidates() {
    std::vector<lr::IceCandidate> queued;
    {
        std::lock_guard lock(m_mutex);
        m_accepting = true;
        queued.swap(m_queued);
    }
    for (auto& c : queued) core::ctx::spawn_on(runtime, pc->add_remote_candidate(std::move(c)));
}

namespace {

boost::asio::awaitable<Result<void>> negotiate_task(std::shared_ptr<TestPeer> offerer,
                                                    std::shared_ptr<TestPeer> answerer,
                                                    std::function<void(lr::Description&)> edit_answer) {
    offerer->trickle_to(answerer);
    answerer->trickle_to(offerer);
    // (g++ 12 cannot compile co_await inside VL_CO_TRY's statement expression.)
    auto offer = co_await offerer->pc->create_offer();
    if (!offer) co_return std::unexpected(offer.error());
    if (auto r = co_await offerer->pc->set_local_description(*offer); !r) co_return r;
    if (auto r = co_await answerer->pc->set_remote_description(*offer); !r) co_return r;
    answerer->accept_candidates();
    auto answer = co_await answerer->pc->create_answer();
    if (!answer) co_return std::unexpected(answer.error());
    if (auto r = co_await answerer->pc->set_local_description(*answer); !r) co_return r;
    if (edit_answer) edit_answer(*answer);
    if (auto r = co_await offerer->pc->set_remote_description(*answer); !r) co_return r;
    offerer->accept_candidates();
    co_return Result<void>{};
}

}  // namespace

Result<void> negotiate(TestPeer& offerer, TestPeer& answerer,
                       std::function<void(lr::Description&)> edit_answer) {
    return run(offerer.runtime, negotiate_task(offerer.shared_from_this(), answerer.shared_from_this(),
                                               std::move(edit_answer)));
}

std::unique_ptr<Devices> Devices::start() {
    auto devices = std::make_unique<Devices>();
    std::string error;
    devices->runtime = core::ctx::Runtime::start({"rtc-test", 2, 4}, &error);
    if (!devices->runtime) throw std::runtime_error("runtime: " + error);
    // Loopback only: the tests never send to another address of this machine.
    lr::EngineOptions options{lr::Networks::LoopbackOnly, devices->rt()};
    auto a = lr::Engine::start(options);
    auto b = lr::Engine::start(options);
    if (!a || !b) throw std::runtime_error("engine did not start");
    devices->a = std::move(*a);
    devices->b = std::move(*b);
    return devices;
}

Devices::~Devices() {
    if (a) a->stop();
    if (b) b->stop();
}

std::optional<ConnectedPair> connect_pair(Devices& devices, lr::PeerConfig config,
                                          const std::function<void(TestPeer&, TestPeer&)>& before_offer,
                                          bool take_announced) {
    ConnectedPair pair{TestPeer::create(devices.rt(), *devices.a, config, take_announced),
                       TestPeer::create(devices.rt(), *devices.b, config, take_announced)};
    if (before_offer) before_offer(*pair.a, *pair.b);
    if (!negotiate(*pair.a, *pair.b)) return std::nullopt;
    if (!pair.a->wait_state(lr::ConnState::Connected) || !pair.b->wait_state(lr::ConnState::Connected)) {
        return std::nullopt;
    }
    return pair;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

}  // namespace velorn::test::rtc
