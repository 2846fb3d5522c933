#pragma once
// What a serverless LAN session runs over: its one Noise TCP link carries both its signals
// ([0] + the JSON text of one signal) and its data messages ([1] + the message). One reader task
// takes every message: signals go to the session in order, data to a queue that the session's
// `LanDataLink` reads. The queue is bounded by bytes: a consumer that falls behind stops the reader,
// and with it the TCP connection, instead of growing without limit.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::lan {

inline constexpr std::uint8_t k_lan_signal = 0;
inline constexpr std::uint8_t k_lan_data = 1;
inline constexpr std::size_t k_lan_queue_limit = 16 * 1024 * 1024;

// The session as the reader sees it.
class LanSessionPort {
  public:
    virtual ~LanSessionPort() = default;
    virtual bool closed() const = 0;
    // Closes the session (reason transport) after its link failed.
    virtual boost::asio::awaitable<void> close_transport() = 0;
    virtual boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) = 0;
};

// Data bodies waiting for the session: push waits while more than the limit is queued.
class LanDataQueue {
  public:
    explicit LanDataQueue(std::size_t limit = k_lan_queue_limit) : m_limit(limit) {}
    boost::asio::awaitable<bool> push(noise_tcp::Bytes body);  // false once the receiver is gone
    boost::asio::awaitable<std::optional<noise_tcp::Bytes>> pop();  // none once ended and empty
    void end();           // the reader stopped
    void receiver_gone();  // nobody reads any more
    std::size_t queued_bytes() const;

  private:
    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::deque<noise_tcp::Bytes> m_items;
    std::size_t m_bytes = 0;
    bool m_ended = false;
    bool m_gone = false;
    ctx::WakeSignal m_changed;
    ctx::AsyncMutex m_recv_lock;
};

// The session's message link: sends [1] + message, receives from the queue, path lan_direct.
class LanDataLink final : public noise_tcp::FramePipe {
  public:
    LanDataLink(std::shared_ptr<noise_tcp::NoiseTcpLink> link, std::shared_ptr<LanDataQueue> queue)
        : m_link(std::move(link)), m_queue(std::move(queue)) {}
    ~LanDataLink() override { m_queue->receiver_gone(); }
    boost::asio::awaitable<chan::ChanResult<void>> send(noise_tcp::Bytes message) override;
    boost::asio::awaitable<chan::ChanResult<noise_tcp::Bytes>> recv() override;
    noise_tcp::PathCode path() const override { return noise_tcp::PathCode::LanDirect; }
    void shutdown() override { m_link->shutdown(); }

  private:
    std::shared_ptr<noise_tcp::NoiseTcpLink> m_link;
    std::shared_ptr<LanDataQueue> m_queue;
};

// Sends one signal without waiting: "Other" with the writer's text when it cannot be written.
chan::ChanResult<void> lan_signal_send(const std::shared_ptr<noise_tcp::NoiseTcpLink>& link, const signal::Sig& sig);

// The one receiver of the link, until the session closes (seen at least every `tick`) or the link
// fails (which closes the session).
boost::asio::awaitable<void> lan_session_reader(std::shared_ptr<noise_tcp::NoiseTcpLink> link,
                                                std::shared_ptr<LanSessionPort> session,
                                                std::shared_ptr<LanDataQueue> queue,
                                                std::chrono::milliseconds tick = std::chrono::seconds(5));

}  // namespace velorn::core::link::lan
