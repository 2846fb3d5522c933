#pragma once
// Two link ends joined in memory, standing in for a link session under the tunnels: channels open
// through the far end's channel services, frames reach the far handler in order on one strand, and
// each side's sink reports the bytes still in flight. Plus the real loopback TCP services the far
// end of a tunnel connects to.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"

namespace velorn::test::loop_link {

using velorn::test::core_task::run;
using velorn::test::core_task::eventually;

namespace ls = core::link::session;
namespace lt = core::link::tunnel;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr auto k_wait = 20s;

class LoopEnd;

// One direction of one channel: what was sent and not yet handed to the far handler.
class LoopSink final : public ls::ChannelSink, public std::enable_shared_from_this<LoopSink> {
  public:
    explicit LoopSink(std::weak_ptr<LoopEnd> far) : m_far(std::move(far)) {}
    core::link::chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec,
                                            std::span<const std::uint8_t> body) override;
    std::size_t buffered(std::uint8_t channel) const override;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> max_in_flight{0};
    std::atomic<bool> paused{false};  // frames wait (bytes pile up in flight) while set

  private:
    std::weak_ptr<LoopEnd> m_far;
};

// One device's end of the link.
class LoopEnd final : public ls::LinkHandle, public std::enable_shared_from_this<LoopEnd> {
  public:
    LoopEnd(ls::PeerRecord peer, std::shared_ptr<ls::LinkContext> context);
    const ls::PeerRecord& peer() const override { return m_peer; }
    ls::SessionState state() const override { return closed ? ls::SessionState::Closed : ls::SessionState::Ready; }
    core::link::noise_tcp::PathCode path() const override { return path_code; }
    void close_channel(std::uint8_t channel, std::uint8_t code) override;
    core::link::chan::ChanResult<void> send_records(std::vector<ls::LinkRecord>) override { return {}; }
    std::shared_ptr<core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }
    boost::asio::awaitable<core::link::chan::ChanResult<ls::OpenedChannel>> open_channel(
        std::uint8_t kind, std::string label, std::unique_ptr<ls::ChanHandler> handler) override;

    // Delivers one frame to this end's handler of `channel`, in order, off the sender's thread.
    // `framed`: [channel][codec][body], handed to the channel's handler whole.
    void deliver(std::uint8_t channel, Bytes framed, std::shared_ptr<LoopSink> from, std::size_t size);
    // Ends the channel here with `cause` (the handler hears it once).
    void end_channel(std::uint8_t channel, const ls::CloseCause& cause);
    std::size_t channel_count() const;
    // The most bytes this end's sinks ever held in flight at once.
    std::size_t max_in_flight() const;

    std::weak_ptr<LoopEnd> far;
    std::atomic<bool> closed{false};
    core::link::noise_tcp::PathCode path_code = core::link::noise_tcp::PathCode::Host;
    std::vector<std::pair<std::uint8_t, std::string>> accept_failures() const;  // channel kind, reason
    // While set, an open waits until this many opens are under way, then all go on: opens that
    // overlap, as they do over a session that waits for the peer's answer.
    std::atomic<std::size_t> overlap_opens{0};
    // Opens under way that `overlap_opens` holds.
    std::size_t opening() const { return m_opening.load(); }
    // The key the far device proved, as this end's channel services are told it.
    ls::PeerKey peer_key{};

  private:
    friend class LoopSink;
    void attach(std::uint8_t channel, std::unique_ptr<ls::ChanHandler> handler, std::shared_ptr<LoopSink> sink,
                std::uint8_t kind);

    ls::PeerRecord m_peer;  // the far device as this end sees it
    std::atomic<std::size_t> m_opening{0};
    core::ctx::WakeSignal m_open_wake;
    std::shared_ptr<ls::LinkContext> m_context;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    mutable std::mutex m_mutex;
    struct Slot {
        std::shared_ptr<ls::ChanHandler> handler;
        std::shared_ptr<LoopSink> sink;  // this end's sending side
    };
    std::map<std::uint8_t, Slot> m_channels;
    std::uint8_t m_next = 16;
    std::vector<std::pair<std::uint8_t, std::string>> m_accept_failures;
};

struct LoopPair {
    std::shared_ptr<LoopEnd> a;  // device 100's end, its peer is 200
    std::shared_ptr<LoopEnd> b;
    std::shared_ptr<ls::LinkContext> context_a = std::make_shared<ls::LinkContext>();
    std::shared_ptr<ls::LinkContext> context_b = std::make_shared<ls::LinkContext>();
};
LoopPair make_loop_pair(std::int64_t id_a, std::int64_t id_b);

// Grants as a table: ports allowed per peer device (serving side) and ports granted to this device.
struct TableAccess final : lt::TunnelAccess {
    bool port_allowed(const ls::PeerRecord& peer, const ls::PeerKey&, std::uint16_t port) override {
        std::lock_guard lock(mutex);
        return allowed.contains({peer.device_id, port});
    }
    std::vector<std::uint16_t> granted_ports(std::int64_t device_id) override {
        std::lock_guard lock(mutex);
        auto it = granted.find(device_id);
        return it == granted.end() ? std::vector<std::uint16_t>{} : it->second;
    }
    std::mutex mutex;
    std::set<std::pair<std::int64_t, std::uint16_t>> allowed;
    std::map<std::int64_t, std::vector<std::uint16_t>> granted;
};

// A real TCP service on 127.0.0.1 in a thread of its own: each connection is read to its end, then
// `answer` is called with what was read and its result written back and the connection closed.
// With `echo` set, bytes are written back as they come instead.
class TcpService {
  public:
    explicit TcpService(std::function<Bytes(const Bytes&)> answer, bool echo = false);
    ~TcpService();
    std::uint16_t port() const { return m_port; }
    std::size_t served() const { return m_served.load(); }

  private:
    void serve(int fd);
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::function<Bytes(const Bytes&)> m_answer;
    bool m_echo;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_served{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

// A blocking client on loopback: connect, write, half-close, read to the end.
int client_connect(std::uint16_t port);
bool client_write(int fd, const Bytes& data);
Bytes client_read_all(int fd, std::size_t read_size = 65536);  // `read_size` bytes a read at most

Bytes pattern(std::size_t n, std::uint8_t seed);

}  // namespace velorn::test::loop_link
