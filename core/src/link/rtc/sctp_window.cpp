// SCTP sockets of data channels that keep no more data in flight than the path needs.
//
// This build of the stack runs with its debug checks on, and one of them walks all data in flight on
// every packet sent. The peer's receive window (5 MiB) bounds that data, and on a path that loses
// nothing (loopback, a quiet LAN) the congestion window grows until it is full: a sender then spends
// most of its time in the check (6 MB/s on loopback). So the sender reads every window its peer
// announces as at most what the path needs: the bytes 100 MB/s puts in flight during the shortest
// round trip seen so far, never under 256 KiB (room for loopback and a LAN) nor over what the peer
// announced. A window is the peer's to shrink, so this is within the protocol.
//
// A SACK chunk changed this way no longer matches the packet's checksum; these sockets skip checking
// it. The packets arrive through DTLS, whose record authentication they passed already.
//
// Closing a channel resets its outgoing stream, and a reset drops the messages the socket still
// queues for that stream (up to its 2 MB send buffer): the tail of whatever was sent just before the
// close would never arrive. So a stream is reset only once its queue has gone out; until then the
// reset waits, and every packet or timer that lets the socket send looks again.
//
// On the DTLS server's end, what the socket sends before the peer is heard from is gated
// (sctp_unheard_gate.hpp): a client still in its handshake must not get more than one record.
//
// A stream is free again for a channel on both ends only once it was reset both ways. The stack's
// transport answers the peer's reset only on a stream it holds, and passes over every stream after
// an unheld one in the same report. A channel the peer closes before this end made its own (a close
// crossing the open) was therefore never answered: the peer's stream stayed half closed for the rest
// of the association, and so did this end's once it made the channel later and closed it in turn
// (the peer no longer held the stream and did not answer either). So the socket's reports reach the
// transport one stream at a time, and a reset of a stream the transport does not hold is answered
// with this end's own reset here (`HeldStreams` follows which streams it holds).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "core/src/link/rtc/internal.hpp"
#include "core/src/link/rtc/sctp_sack.hpp"
#include "core/src/link/rtc/sctp_unheard_gate.hpp"

namespace velorn::core::link::rtc::detail {
namespace {

constexpr std::uint32_t k_window_floor = 256 * 1024;
constexpr std::uint64_t k_window_bytes_per_ms = 100'000;  // 100 MB/s
constexpr int k_sacks_per_rtt_look = 32;

// The DTLS transport an SCTP transport runs over, as it changes (rtc thread).
struct DtlsLink {
    ::cricket::DtlsTransportInternal* transport = nullptr;

    bool is_server() const {
        ::rtc::SSLRole role = ::rtc::SSL_CLIENT;
        return transport != nullptr && transport->GetDtlsRole(&role) && role == ::rtc::SSL_SERVER;
    }
};

::cricket::DtlsTransportInternal* as_dtls(::rtc::PacketTransportInternal* transport) {
    return dynamic_cast<::cricket::DtlsTransportInternal*>(transport);
}

// The streams the stack's transport holds, open or closing, as its own bookkeeping keeps them: from
// its open until the stream was reset both ways (rtc thread).
class HeldStreams {
  public:
    void opened(::dcsctp::StreamID stream) { m_streams.insert_or_assign(stream, Resets{}); }
    // The peer reset its end of `stream`; false when the transport does not hold it.
    bool incoming_reset(::dcsctp::StreamID stream) {
        auto it = m_streams.find(stream);
        if (it == m_streams.end()) return false;
        it->second.incoming = true;
        if (it->second.outgoing) m_streams.erase(it);
        return true;
    }
    // This end's reset of `stream` was performed.
    void outgoing_reset(::dcsctp::StreamID stream) {
        auto it = m_streams.find(stream);
        if (it == m_streams.end()) return;
        it->second.outgoing = true;
        if (it->second.incoming) m_streams.erase(it);
    }

  private:
    struct Resets {
        bool incoming = false;
        bool outgoing = false;
    };
    std::map<::dcsctp::StreamID, Resets> m_streams;
};

// The stack's callbacks of a socket, with the packets it sends passed through its UnheardPeerGate and
// stream resets reported one stream at a time.
class GatedCallbacks final : public ::dcsctp::DcSctpSocketCallbacks {
  public:
    GatedCallbacks(::dcsctp::DcSctpSocketCallbacks& inner, std::shared_ptr<const DtlsLink> link,
                   std::shared_ptr<HeldStreams> held)
        : m_inner(inner), m_link(std::move(link)), m_held(std::move(held)) {}

    void heard() { m_gate.heard(); }
    // The socket that answers resets of streams the transport does not hold (the one made with these).
    void answer_through(::dcsctp::DcSctpSocketInterface* socket) { m_socket = socket; }

    ::dcsctp::SendPacketStatus SendPacketWithStatus(::rtc::ArrayView<const uint8_t> data) override {
        const bool server = !m_gate.decided() && m_link->is_server();
        if (!m_gate.may_send(server, UnheardPeerGate::Clock::now())) return ::dcsctp::SendPacketStatus::kSuccess;
        return m_inner.SendPacketWithStatus(data);
    }
    std::unique_ptr<::dcsctp::Timeout> CreateTimeout(::webrtc::TaskQueueBase::DelayPrecision precision) override {
        return m_inner.CreateTimeout(precision);
    }
    ::dcsctp::TimeMs TimeMillis() override { return m_inner.TimeMillis(); }
    uint32_t GetRandomInt(uint32_t low, uint32_t high) override { return m_inner.GetRandomInt(low, high); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Still called by the socket: the stack's transport may still listen to it.
    void NotifyOutgoingMessageBufferEmpty() override { m_inner.NotifyOutgoingMessageBufferEmpty(); }
#pragma GCC diagnostic pop
    void OnMessageReceived(::dcsctp::DcSctpMessage message) override { m_inner.OnMessageReceived(std::move(message)); }
    void OnError(::dcsctp::ErrorKind error, absl::string_view message) override { m_inner.OnError(error, message); }
    void OnAborted(::dcsctp::ErrorKind error, absl::string_view message) override { m_inner.OnAborted(error, message); }
    void OnConnected() override { m_inner.OnConnected(); }
    void OnClosed() override { m_inner.OnClosed(); }
    void OnConnectionRestarted() override { m_inner.OnConnectionRestarted(); }
    void OnStreamsResetFailed(::rtc::ArrayView<const ::dcsctp::StreamID> outgoing_streams,
                              absl::string_view reason) override {
        m_inner.OnStreamsResetFailed(outgoing_streams, reason);
    }
    void OnStreamsResetPerformed(::rtc::ArrayView<const ::dcsctp::StreamID> outgoing_streams) override {
        for (const auto stream : outgoing_streams) {
            m_held->outgoing_reset(stream);
            m_inner.OnStreamsResetPerformed(::rtc::ArrayView<const ::dcsctp::StreamID>(&stream, 1));
        }
    }
    void OnIncomingStreamsReset(::rtc::ArrayView<const ::dcsctp::StreamID> incoming_streams) override {
        std::vector<::dcsctp::StreamID> unheld;
        for (const auto stream : incoming_streams) {
            if (!m_held->incoming_reset(stream)) unheld.push_back(stream);
            m_inner.OnIncomingStreamsReset(::rtc::ArrayView<const ::dcsctp::StreamID>(&stream, 1));
        }
        // No channel here on these: this end's half is reset at once, which completes the peer's close.
        if (!unheld.empty() && m_socket)
            m_socket->ResetStreams(::rtc::ArrayView<const ::dcsctp::StreamID>(unheld.data(), unheld.size()));
    }
    void OnBufferedAmountLow(::dcsctp::StreamID stream_id) override { m_inner.OnBufferedAmountLow(stream_id); }
    void OnTotalBufferedAmountLow() override { m_inner.OnTotalBufferedAmountLow(); }
    void OnLifecycleMessageFullySent(::dcsctp::LifecycleId lifecycle_id) override {
        m_inner.OnLifecycleMessageFullySent(lifecycle_id);
    }
    void OnLifecycleMessageExpired(::dcsctp::LifecycleId lifecycle_id, bool maybe_delivered) override {
        m_inner.OnLifecycleMessageExpired(lifecycle_id, maybe_delivered);
    }
    void OnLifecycleMessageDelivered(::dcsctp::LifecycleId lifecycle_id) override {
        m_inner.OnLifecycleMessageDelivered(lifecycle_id);
    }
    void OnLifecycleEnd(::dcsctp::LifecycleId lifecycle_id) override { m_inner.OnLifecycleEnd(lifecycle_id); }

  private:
    ::dcsctp::DcSctpSocketCallbacks& m_inner;
    const std::shared_ptr<const DtlsLink> m_link;
    const std::shared_ptr<HeldStreams> m_held;
    ::dcsctp::DcSctpSocketInterface* m_socket = nullptr;
    UnheardPeerGate m_gate;
};

class PathWindowSocket final : public ::dcsctp::DcSctpSocketInterface {
  public:
    // `callbacks` are the ones `inner` was made with.
    PathWindowSocket(std::unique_ptr<GatedCallbacks> callbacks, std::unique_ptr<::dcsctp::DcSctpSocketInterface> inner)
        : m_callbacks(std::move(callbacks)), m_inner(std::move(inner)) {
        m_callbacks->answer_through(this);
    }

    void ReceivePacket(::rtc::ArrayView<const uint8_t> data) override {
        m_callbacks->heard();
        if (!sctp_has_sack(std::span<const std::uint8_t>(data.data(), data.size()))) {
            m_inner->ReceivePacket(data);
        } else {
            m_packet.assign(data.begin(), data.end());
            sctp_clamp_sack_windows(m_packet, window_limit());
            m_inner->ReceivePacket(::rtc::ArrayView<const uint8_t>(m_packet.data(), m_packet.size()));
        }
        reset_drained_streams();
    }

    void HandleTimeout(::dcsctp::TimeoutID timeout_id) override {
        m_inner->HandleTimeout(timeout_id);
        reset_drained_streams();
    }
    void Connect() override { m_inner->Connect(); }
    void RestoreFromState(const ::dcsctp::DcSctpSocketHandoverState& state) override {
        m_inner->RestoreFromState(state);
    }
    void Shutdown() override {
        m_waiting_resets.clear();
        m_inner->Shutdown();
    }
    void Close() override {
        m_waiting_resets.clear();
        m_inner->Close();
    }
    ::dcsctp::SocketState state() const override { return m_inner->state(); }
    const ::dcsctp::DcSctpOptions& options() const override { return m_inner->options(); }
    void SetMaxMessageSize(size_t max_message_size) override { m_inner->SetMaxMessageSize(max_message_size); }
    void SetStreamPriority(::dcsctp::StreamID stream_id, ::dcsctp::StreamPriority priority) override {
        m_inner->SetStreamPriority(stream_id, priority);
    }
    ::dcsctp::StreamPriority GetStreamPriority(::dcsctp::StreamID stream_id) const override {
        return m_inner->GetStreamPriority(stream_id);
    }
    ::dcsctp::SendStatus Send(::dcsctp::DcSctpMessage message, const ::dcsctp::SendOptions& send_options) override {
        return m_inner->Send(std::move(message), send_options);
    }
    ::dcsctp::ResetStreamsStatus ResetStreams(::rtc::ArrayView<const ::dcsctp::StreamID> outgoing_streams) override {
        if (m_inner->state() != ::dcsctp::SocketState::kConnected)
            return m_inner->ResetStreams(outgoing_streams);
        std::vector<::dcsctp::StreamID> now;
        for (auto stream : outgoing_streams) {
            if (m_inner->buffered_amount(stream) == 0) {
                now.push_back(stream);
            } else if (std::find(m_waiting_resets.begin(), m_waiting_resets.end(), stream) ==
                       m_waiting_resets.end()) {
                m_waiting_resets.push_back(stream);
            }
        }
        if (now.empty()) return ::dcsctp::ResetStreamsStatus::kPerformed;
        return m_inner->ResetStreams(::rtc::ArrayView<const ::dcsctp::StreamID>(now.data(), now.size()));
    }
    size_t buffered_amount(::dcsctp::StreamID stream_id) const override { return m_inner->buffered_amount(stream_id); }
    size_t buffered_amount_low_threshold(::dcsctp::StreamID stream_id) const override {
        return m_inner->buffered_amount_low_threshold(stream_id);
    }
    void SetBufferedAmountLowThreshold(::dcsctp::StreamID stream_id, size_t bytes) override {
        m_inner->SetBufferedAmountLowThreshold(stream_id, bytes);
    }
    absl::optional<::dcsctp::Metrics> GetMetrics() const override { return m_inner->GetMetrics(); }
    ::dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override {
        return m_inner->GetHandoverReadiness();
    }
    absl::optional<::dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override {
        return m_inner->GetHandoverStateAndClose();
    }

  private:
    // Resets the waiting streams whose queues have gone out.
    void reset_drained_streams() {
        if (m_waiting_resets.empty()) return;
        if (m_inner->state() != ::dcsctp::SocketState::kConnected) return m_waiting_resets.clear();
        std::vector<::dcsctp::StreamID> drained;
        std::erase_if(m_waiting_resets, [&](::dcsctp::StreamID stream) {
            if (m_inner->buffered_amount(stream) != 0) return false;
            drained.push_back(stream);
            return true;
        });
        if (!drained.empty())
            m_inner->ResetStreams(::rtc::ArrayView<const ::dcsctp::StreamID>(drained.data(), drained.size()));
    }

    // What the path needs, from the shortest smoothed round trip seen (looked at every few SACKs).
    std::uint32_t window_limit() {
        if (m_sacks_seen++ % k_sacks_per_rtt_look == 0) {
            if (auto metrics = m_inner->GetMetrics(); metrics && metrics->srtt_ms > 0)
                m_min_rtt_ms = std::min(m_min_rtt_ms, static_cast<std::uint64_t>(metrics->srtt_ms));
        }
        if (m_min_rtt_ms == std::numeric_limits<std::uint64_t>::max()) return k_window_floor;
        const std::uint64_t wanted = m_min_rtt_ms * k_window_bytes_per_ms;
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, k_window_floor,
                                                                    std::numeric_limits<std::uint32_t>::max()));
    }

    std::unique_ptr<GatedCallbacks> m_callbacks;  // outlives m_inner, which calls it
    std::unique_ptr<::dcsctp::DcSctpSocketInterface> m_inner;
    std::vector<std::uint8_t> m_packet;
    std::vector<::dcsctp::StreamID> m_waiting_resets;  // closed streams whose queue is still going out
    std::uint64_t m_min_rtt_ms = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t m_sacks_seen = 0;
};

class PathWindowSocketFactory final : public ::dcsctp::DcSctpSocketFactory {
  public:
    PathWindowSocketFactory(std::shared_ptr<const DtlsLink> link, std::shared_ptr<HeldStreams> held)
        : m_link(std::move(link)), m_held(std::move(held)) {}

    std::unique_ptr<::dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                           ::dcsctp::DcSctpSocketCallbacks& callbacks,
                                                           std::unique_ptr<::dcsctp::PacketObserver> packet_observer,
                                                           const ::dcsctp::DcSctpOptions& options) override {
        ::dcsctp::DcSctpOptions ours = options;
        ours.disable_checksum_verification = true;
        auto gated = std::make_unique<GatedCallbacks>(callbacks, m_link, m_held);
        auto inner = ::dcsctp::DcSctpSocketFactory::Create(log_prefix, *gated, std::move(packet_observer), ours);
        return std::make_unique<PathWindowSocket>(std::move(gated), std::move(inner));
    }

  private:
    std::shared_ptr<const DtlsLink> m_link;
    std::shared_ptr<HeldStreams> m_held;
};

// The stack's SCTP transport, telling its sockets which DTLS transport it runs over now and which
// streams it opened.
class LinkedSctpTransport final : public ::webrtc::DcSctpTransport {
  public:
    LinkedSctpTransport(::rtc::Thread* network_thread, ::rtc::PacketTransportInternal* transport,
                        std::shared_ptr<DtlsLink> link, std::shared_ptr<HeldStreams> held)
        : ::webrtc::DcSctpTransport(network_thread, transport, ::webrtc::Clock::GetRealTimeClock(),
                                    std::make_unique<PathWindowSocketFactory>(link, held)),
          m_link(std::move(link)),
          m_held(std::move(held)) {}

    void SetDtlsTransport(::rtc::PacketTransportInternal* transport) override {
        m_link->transport = as_dtls(transport);
        ::webrtc::DcSctpTransport::SetDtlsTransport(transport);
    }
    bool OpenStream(int sid) override {
        m_held->opened(::dcsctp::StreamID(static_cast<std::uint16_t>(sid)));
        return ::webrtc::DcSctpTransport::OpenStream(sid);
    }

  private:
    std::shared_ptr<DtlsLink> m_link;
    std::shared_ptr<HeldStreams> m_held;
};

class PathWindowSctpFactory final : public ::webrtc::SctpTransportFactoryInterface {
  public:
    explicit PathWindowSctpFactory(::rtc::Thread* network_thread) : m_network_thread(network_thread) {}
    std::unique_ptr<::cricket::SctpTransportInternal> CreateSctpTransport(
        ::rtc::PacketTransportInternal* channel) override {
        auto link = std::make_shared<DtlsLink>();
        link->transport = as_dtls(channel);
        return std::make_unique<LinkedSctpTransport>(m_network_thread, channel, std::move(link),
                                                     std::make_shared<HeldStreams>());
    }

  private:
    ::rtc::Thread* m_network_thread;
};

}  // namespace

std::unique_ptr<::webrtc::SctpTransportFactoryInterface> make_sctp_factory(::rtc::Thread* network_thread) {
    return std::make_unique<PathWindowSctpFactory>(network_thread);
}

}  // namespace velorn::core::link::rtc::detail
