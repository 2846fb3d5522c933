#include "core/src/link/rtc/session_peer_rtc.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velorn::core::link::rtc {
namespace {

using session::Bytes;

chan::ChanError chan_error_of(const Error& e) {
    if (e.code == "closed") return chan::ChanError::closed();
    if (e.code == "timeout") return chan::ChanError::timeout();
    if (e.code == "too_large") return chan::ChanError::too_large();
    return chan::ChanError::text(e.text());
}

class DcLine final : public session::LineTransport {
  public:
    explicit DcLine(std::shared_ptr<DetachedChannel> channel) : m_channel(std::move(channel)) {}

    boost::asio::awaitable<chan::ChanResult<void>> write(Bytes message) override {
        auto channel = m_channel;
        auto sent = co_await rtc_dc_send(*channel, message);
        if (!sent) co_return chan::chan_fail(chan_error_of(sent.error()));
        co_return chan::ChanResult<void>{};
    }
    boost::asio::awaitable<chan::ChanResult<Bytes>> read() override {
        auto channel = m_channel;
        auto got = co_await rtc_dc_recv(*channel);
        if (!got) co_return chan::chan_fail(chan_error_of(got.error()));
        co_return std::move(*got);
    }
    std::uint64_t buffered() const override { return m_channel->channel().buffered_amount(); }
    void close() override { rtc_close(*m_channel); }
    bool is_data_channel() const override { return true; }

  private:
    std::shared_ptr<DetachedChannel> m_channel;
};

SdpType sdp_type(session::SdpKind kind) { return kind == session::SdpKind::Offer ? SdpType::Offer : SdpType::Answer; }

class RtcSessionPeer final : public session::SessionPeer {
  public:
    RtcSessionPeer(std::shared_ptr<PeerConnection> pc, PathHolder path) : m_pc(std::move(pc)), m_path(std::move(path)) {}

    boost::asio::awaitable<Result<std::string>> create_offer() override {
        auto pc = m_pc;
        auto made = co_await pc->create_offer();
        if (!made) co_return std::unexpected(made.error());
        co_return std::move(made->sdp);
    }
    boost::asio::awaitable<Result<std::string>> create_answer() override {
        auto pc = m_pc;
        auto made = co_await pc->create_answer();
        if (!made) co_return std::unexpected(made.error());
        co_return std::move(made->sdp);
    }
    boost::asio::awaitable<Result<void>> set_local(session::SdpKind kind, std::string sdp) override {
        auto pc = m_pc;
        Description d{sdp_type(kind), std::move(sdp), {}};
        co_return co_await pc->set_local_description(std::move(d));
    }
    boost::asio::awaitable<Result<void>> set_remote(session::SdpKind kind, std::string sdp) override {
        auto pc = m_pc;
        Description d{sdp_type(kind), std::move(sdp), {}};
        co_return co_await pc->set_remote_description(std::move(d));
    }
    boost::asio::awaitable<Result<void>> rollback() override {
        auto pc = m_pc;
        co_return co_await pc->rollback();
    }
    boost::asio::awaitable<session::SignalingState> signaling_state() override {
        auto pc = m_pc;
        auto state = co_await pc->signaling_state();
        co_return static_cast<session::SignalingState>(static_cast<int>(state));
    }
    boost::asio::awaitable<chan::ChanResult<std::shared_ptr<session::LineTransport>>> open_line(
        std::uint8_t id, bool unordered) override {
        auto pc = m_pc;
        auto created = co_await rtc_dc_create(*pc, id, unordered ? Delivery::UnorderedNoRetransmit : Delivery::Ordered);
        if (!created) co_return chan::chan_fail(chan::ChanError::text("dc_create: " + created.error().text()));
        auto detached = co_await rtc_dc_detach(std::move(*created), m_path);
        if (!detached) co_return chan::chan_fail(chan::ChanError::text("dc_detach: " + detached.error().text()));
        co_return dc_line_transport(std::move(*detached));
    }
    void close(std::string reason) override { m_pc->close(std::move(reason)); }

  private:
    std::shared_ptr<PeerConnection> m_pc;
    PathHolder m_path;
};

}  // namespace

std::shared_ptr<session::SessionPeer> session_peer_over(std::shared_ptr<PeerConnection> pc, PathHolder path) {
    return std::make_shared<RtcSessionPeer>(std::move(pc), std::move(path));
}

std::shared_ptr<session::LineTransport> dc_line_transport(std::shared_ptr<DetachedChannel> channel) {
    return std::make_shared<DcLine>(std::move(channel));
}

}  // namespace velorn::core::link::rtc
