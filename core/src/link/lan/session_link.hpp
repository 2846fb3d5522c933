#pragma once
// What a serverless LAN session runs over: its one Noise TCP link carries both its signals
// ([0] + the JSON text of one signal) and its data messages ([1] + the message). One reader task
// takes every message and hands it to the session in order, a data message straight to the
// dispatch of its frame line, as a line's own reader would (no queue, no hand-over between tasks).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::lan {

inline constexpr std::uint8_t k_lan_signal = 0;
inline constexpr std::uint8_t k_lan_data = 1;

// The session as the reader sees it.
class LanSessionPort {
  public:
    virtual ~LanSessionPort() = default;
    virtual bool closed() const = 0;
    // Closes the session (reason transport) after its link failed.
    virtual boost::asio::awaitable<void> close_transport() = 0;
    virtual boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) = 0;
    // One data message, dispatched before this returns; false once the session takes no more.
    virtual bool deliver_data(noise_tcp::Bytes body) = 0;
};

// The session's message link: sends [1] + message, path lan_direct. What comes back reaches the
// session through the link's reader (LanSessionPort::deliver_data): recv answers "closed".
class LanDataLink final : public noise_tcp::FramePipe {
  public:
    explicit LanDataLink(std::shared_ptr<noise_tcp::NoiseTcpLink> link) : m_link(std::move(link)) {}
    boost::asio::awaitable<chan::ChanResult<void>> send(noise_tcp::Bytes message) override;
    boost::asio::awaitable<chan::ChanResult<noise_tcp::Bytes>> recv() override;
    noise_tcp::PathCode path() const override { return noise_tcp::PathCode::LanDirect; }
    void shutdown() override { m_link->shutdown(); }

  private:
    std::shared_ptr<noise_tcp::NoiseTcpLink> m_link;
};

// Sends one signal without waiting: "Other" with the writer's text when it cannot be written.
chan::ChanResult<void> lan_signal_send(const std::shared_ptr<noise_tcp::NoiseTcpLink>& link, const signal::Sig& sig);

// The one receiver of the link, until the session closes (seen at least every `tick`) or the link
// fails (which closes the session).
boost::asio::awaitable<void> lan_session_reader(std::shared_ptr<noise_tcp::NoiseTcpLink> link,
                                                std::shared_ptr<LanSessionPort> session,
                                                std::chrono::milliseconds tick = std::chrono::seconds(5));

}  // namespace velorn::core::link::lan
