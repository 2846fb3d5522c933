#pragma once
// Two link sessions joined through the real WebRTC adapter on loopback, as two devices on one host:
// the pre-negotiated channels 0 to 2 sealed with matching keys, and the first offer and answer handed
// over directly. One side may stay raw: its data channels and sealer, for writing hostile frames.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/link/rtc/dc_transport.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/link/session/link_session.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::api {
struct LinkApiClient;
struct RateLimiter;
}  // namespace velorn::core::link::api
namespace velorn::test {
class StandInService;
}

namespace velorn::test::session_pair {

using velorn::test::core_task::run;
using velorn::test::core_task::eventually;

namespace ls = core::link::session;
namespace lr = core::link::rtc;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Upper bound of every wait: a guard against a hang, never a timing assertion.
inline constexpr auto k_wait = 20s;

// Events a side emitted (`link:session`, `link:fail`).
class Recorder {
  public:
    std::shared_ptr<const core::ctx::Emitter> emitter();
    std::vector<nlohmann::json> named(const std::string& event) const;

  private:
    // Shared with the emitters handed out: a session may still announce its close after the test
    // dropped its recorder.
    struct Log {
        std::mutex mutex;
        std::vector<std::pair<std::string, nlohmann::json>> events;
    };
    std::shared_ptr<Log> m_log = std::make_shared<Log>();
};

// A handler that records what the session does to it.
struct HandlerLog {
    std::mutex mutex;
    int opens = 0;
    std::vector<std::pair<std::uint8_t, Bytes>> messages;  // codec, body
    std::vector<ls::CloseCause> closes;
    std::optional<ls::ChanContext> context;
    bool fail_messages = false;

    int close_count() {
        std::lock_guard lock(mutex);
        return static_cast<int>(closes.size());
    }
    std::size_t message_count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};
std::unique_ptr<ls::ChanHandler> recording_handler(std::uint8_t kind, std::shared_ptr<HandlerLog> log);

// A channel service that accepts with recording handlers (or refuses with `refusal`).
struct RecordingService final : ls::ChannelService {
    explicit RecordingService(std::uint8_t k) : kind_byte(k) {}
    std::uint8_t kind() const override { return kind_byte; }
    std::expected<std::unique_ptr<ls::ChanHandler>, core::link::caps_registry::Cap> accept(
        const ls::PeerRecord& peer, std::string_view label) override;

    std::uint8_t kind_byte;
    std::optional<core::link::caps_registry::Cap> refusal;
    std::mutex mutex;
    std::vector<std::shared_ptr<HandlerLog>> accepted;
    std::vector<std::string> labels;
    std::shared_ptr<HandlerLog> last();
};

// A gate that refuses the kinds in `refuse` with their code.
struct TableGate final : ls::ChannelGate {
    std::optional<std::uint8_t> check(const ls::PeerRecord&, const ls::PeerKey&, std::uint8_t kind) override {
        auto it = refuse.find(kind);
        if (it == refuse.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::uint8_t, std::uint8_t> refuse;
};

// One engine per simulated device, for a test suite.
struct Rig {
    std::unique_ptr<lr::Engine> a;
    std::unique_ptr<lr::Engine> b;
    static std::unique_ptr<Rig> start();
    ~Rig();
};

struct Side {
    std::shared_ptr<lr::PeerConnection> pc;
    std::shared_ptr<ls::LinkSession> session;  // null on a raw side
    std::array<std::shared_ptr<lr::DetachedChannel>, 3> raw;
    std::shared_ptr<core::link::frame::FrameSealer> sealer;
    std::shared_ptr<ls::LinkContext> context = std::make_shared<ls::LinkContext>();
    std::shared_ptr<ls::LinkState> registry = std::make_shared<ls::LinkState>();
    std::shared_ptr<TableGate> gate = std::make_shared<TableGate>();
    std::map<std::uint8_t, std::shared_ptr<RecordingService>> services;
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    std::shared_ptr<std::vector<lr::RemoteTrack>> tracks = std::make_shared<std::vector<lr::RemoteTrack>>();
    std::shared_ptr<std::mutex> tracks_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<std::int64_t>> held_off = std::make_shared<std::atomic<std::int64_t>>(0);  // last id

    std::size_t track_count() const {
        std::lock_guard lock(*tracks_mutex);
        return tracks->size();
    }
};

struct PairOptions {
    std::int64_t id_a = 100;
    std::int64_t id_b = 200;
    bool raw_b = false;  // b keeps its channels raw instead of running a session
    std::uint32_t peer_flags = ls::k_peer_channels | ls::k_peer_deflate | ls::k_peer_permission_exchange;
    std::string session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::shared_ptr<ls::SessionApi> api_a;
    std::shared_ptr<ls::SessionApi> api_b;  // b's, when b runs a session
    ls::SessionTimings timings = short_timings();
    const Clock* clock = nullptr;  // the sessions' clock; none: the system clock

    static ls::SessionTimings short_timings();
};

struct Pair {
    Side a;
    Side b;
    ~Pair();
};

// Builds the pair; none (with the reason in `why`) when the connection did not come up.
std::unique_ptr<Pair> make_pair(Rig& rig, const PairOptions& options, std::string* why);

// A transport whose first write waits until released; it notes how many writes ran at once.
class GatedTransport final : public ls::LineTransport {
  public:
    boost::asio::awaitable<core::link::chan::ChanResult<void>> write(Bytes message) override {
        std::optional<core::ctx::Pending<void>> gate;
        {
            std::lock_guard lock(m_mutex);
            most_at_once = std::max(most_at_once, ++m_in_flight);
            if (writes.empty()) gate = m_gate.pending();
            writes.push_back(std::move(message));
        }
        if (gate) co_await core::ctx::async_join(*gate);
        std::lock_guard lock(m_mutex);
        --m_in_flight;
        co_return core::link::chan::ChanResult<void>{};
    }
    boost::asio::awaitable<core::link::chan::ChanResult<Bytes>> read() override {
        auto gate = m_ended;
        co_await core::ctx::async_join(gate);
        co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
    }
    void close() override {
        m_closed.set();
        release();
    }
    void release() { m_gate.set(); }
    std::vector<Bytes> written() {
        std::lock_guard lock(m_mutex);
        return writes;
    }
    int most() {
        std::lock_guard lock(m_mutex);
        return most_at_once;
    }

  private:
    std::mutex m_mutex;
    std::vector<Bytes> writes;
    int m_in_flight = 0;
    int most_at_once = 0;
    core::ctx::Completer<void> m_gate;
    core::ctx::Completer<void> m_closed;
    core::ctx::Pending<void> m_ended = m_closed.pending();
};

// A session with no transport at all, for what needs no peer.
std::shared_ptr<ls::LinkSession> lone_session(std::int64_t local_id, std::int64_t peer_id,
                                              std::shared_ptr<ls::SessionApi> api = nullptr,
                                              std::shared_ptr<Recorder> events = nullptr);

// A link API client of the stand-in for the user of `token` (added to the stand-in here), with its own
// rate limiter.
std::shared_ptr<core::link::api::LinkApiClient> standin_link_client(
    const StandInService& service, const std::string& token, std::int64_t user_id,
    std::shared_ptr<core::link::api::RateLimiter> limiter);
// The bodies of the requests the stand-in saw with `method` on `path`, oldest first.
std::vector<nlohmann::json> standin_logged(const StandInService& service, const std::string& method,
                                           const std::string& path);

// Raw side helpers: one frame sealed with `side.sealer` (or as given) on a raw channel, and the next
// frame read there (opened with the sealer).
void raw_send(Side& side, std::uint8_t channel, const Bytes& framed, bool seal = true);
std::optional<Bytes> raw_recv(Side& side, std::uint8_t channel);
// The control records a raw side receives until `pred` matches one; the match, or none.
std::optional<ls::LinkRecord> raw_await_record(Side& side, const std::function<bool(const ls::LinkRecord&)>& pred);

}  // namespace velorn::test::session_pair
