#pragma once
// Two WebRTC engines in one process, as two devices on one host, and the signalling between their
// peers: offer, answer and trickled candidates handed over directly.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/rtc/engine.hpp"

namespace velorn::test::rtc {

namespace lr = velorn::core::link::rtc;
using namespace std::chrono_literals;

// Upper bound of every wait: a guard against a hang, never a timing assertion.
inline constexpr auto k_wait = 30s;

// Values that handlers on the runtime push and the test thread waits for.
template <class T>
class Received {
  public:
    void push(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_cv.notify_all();
    }
    // The first item matching `pred` not taken yet.
    std::optional<T> take_if(const std::function<bool(const T&)>& pred,
                             std::chrono::milliseconds within = k_wait) {
        std::unique_lock lock(m_mutex);
        std::optional<T> found;
        m_cv.wait_for(lock, within, [&] {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (pred(*it)) {
                    found = std::move(*it);
                    m_items.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<T> take(std::chrono::milliseconds within = k_wait) {
        return take_if([](const T&) { return true; }, within);
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<T> m_items;
};

// A data channel with its events recorded.
struct ChannelProbe {
    std::shared_ptr<lr::DataChannel> channel;
    // Records the channel's events.
    lr::ChannelEvents recorder() const;
    std::shared_ptr<Received<bool>> opened = std::make_shared<Received<bool>>();
    std::shared_ptr<Received<std::vector<std::uint8_t>>> messages =
        std::make_shared<Received<std::vector<std::uint8_t>>>();
    std::shared_ptr<Received<std::optional<Error>>> closed =
        std::make_shared<Received<std::optional<Error>>>();
    // Messages sent as text.
    std::shared_ptr<Received<std::string>> texts = std::make_shared<Received<std::string>>();
    // One entry per on_arrival call, for a channel taken with arrival_recorder().
    std::shared_ptr<Received<bool>> arrivals = std::make_shared<Received<bool>>();
    // Records open and close, and each arrival signal; the messages wait for receive().
    lr::ChannelEvents arrival_recorder() const;

    bool wait_open() { return opened->take().has_value(); }
};

// One peer connection with its state changes recorded and its candidates trickled to `remote`.
class TestPeer : public std::enable_shared_from_this<TestPeer> {
  public:
    // `take_announced`: channels the remote announces are recorded in `announced`; without it the
    // peer has no handler for them. `more_events` may add handlers before the peer is made.
    static std::shared_ptr<TestPeer> create(core::ctx::RuntimeHandle rt, lr::Engine& engine,
                                            lr::PeerConfig config, bool take_announced = true,
                                            const std::function<void(lr::PeerEvents&)>& more_events = nullptr);

    std::shared_ptr<lr::PeerConnection> pc;
    std::shared_ptr<Received<lr::StateChange>> states = std::make_shared<Received<lr::StateChange>>();
    std::shared_ptr<Received<ChannelProbe>> announced = std::make_shared<Received<ChannelProbe>>();
    // Set: announced channels are taken with ChannelProbe::arrival_recorder().
    std::shared_ptr<std::atomic<bool>> announced_by_arrival = std::make_shared<std::atomic<bool>>(false);

    // Waits for a change to `state`; the change, or nullopt when the wait ran out.
    std::optional<lr::StateChange> wait_state(lr::ConnState state, std::chrono::milliseconds within = k_wait);

    // Opens a channel and records its events.
    ChannelProbe open_channel(lr::ChannelOptions options);

    // Candidates of this peer go to `remote` once it has its remote description.
    void trickle_to(std::shared_ptr<TestPeer> remote);
    void accept_candidates();
    // From now on this peer's candidates are dropped: the remote learns its address only from its
    // connectivity checks (a peer-reflexive candidate).
    void withhold_candidates();

    core::ctx::RuntimeHandle runtime;

  private:
    void deliver(lr::IceCandidate candidate);

    std::mutex m_mutex;
    std::weak_ptr<TestPeer> m_remote;
    bool m_accepting = false;
    bool m_withholding = false;
    std::vector<lr::IceCandidate> m_queued;
};

// Offer from `offerer`, answer from `answerer`, candidates trickled both ways. `edit_answer` may
// change the answer on its way back. Does not wait for the connection.
Result<void> negotiate(TestPeer& offerer, TestPeer& answerer,
                       std::function<void(lr::Description&)> edit_answer = nullptr);

// Runs a coroutine on `rt` and waits for its result on this thread.
template <class T>
T run(core::ctx::RuntimeHandle rt, boost::asio::awaitable<T> task) {
    auto joined = core::ctx::spawn_on(rt, std::move(task)).join();
    if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
    return std::move(*joined);
}

// The two engines and the runtime their peers' handlers run on, for a test suite.
struct Devices {
    std::unique_ptr<core::ctx::Runtime> runtime;
    std::unique_ptr<lr::Engine> a;
    std::unique_ptr<lr::Engine> b;

    static std::unique_ptr<Devices> start();
    core::ctx::RuntimeHandle rt() const { return runtime->handle(); }
    ~Devices();
};

// A pair connected on loopback, with their channels.
struct ConnectedPair {
    std::shared_ptr<TestPeer> a;
    std::shared_ptr<TestPeer> b;
};

// Creates one peer on each engine, lets `before_offer` open channels, negotiates and waits for both
// to be connected.
std::optional<ConnectedPair> connect_pair(
    Devices& devices, lr::PeerConfig config,
    const std::function<void(TestPeer&, TestPeer&)>& before_offer = nullptr, bool take_announced = true);

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

}  // namespace velorn::test::rtc
