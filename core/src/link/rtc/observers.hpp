#pragma once
// The stack's observer interfaces, implemented for the adapter. They run on the rtc thread, copy what
// they get and post it to the peer's strand; none takes a lock of ours.

#include <memory>

#include "core/src/link/rtc/internal.hpp"

namespace velorn::core::link::rtc::detail {

class PeerObserver final : public ::webrtc::PeerConnectionObserver {
  public:
    explicit PeerObserver(std::weak_ptr<PeerCore> peer) : m_peer(std::move(peer)) {}

    void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override;
    void OnNegotiationNeededEvent(uint32_t event_id) override;
    void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override;
    void OnStandardizedIceConnectionChange(
        ::webrtc::PeerConnectionInterface::IceConnectionState state) override;
    void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override;
    void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override;
    void OnTrack(::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) override;
    void OnRemoveTrack(::rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver) override;

  private:
    std::weak_ptr<PeerCore> m_peer;
};

class ChannelObserver final : public ::webrtc::DataChannelObserver {
  public:
    explicit ChannelObserver(std::weak_ptr<ChannelCore> channel) : m_channel(std::move(channel)) {}

    void OnStateChange() override;
    void OnMessage(const ::webrtc::DataBuffer& buffer) override;
    void OnBufferedAmountChange(uint64_t sent_data_size) override;

  private:
    std::weak_ptr<ChannelCore> m_channel;
};

// Answers of CreateOffer/CreateAnswer.
class CreateDescObserver : public ::webrtc::CreateSessionDescriptionObserver {
  public:
    CreateDescObserver(ctx::Completer<Result<Description>> done, const char* code)
        : m_done(std::move(done)), m_code(code) {}
    void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override;
    void OnFailure(::webrtc::RTCError error) override;

  private:
    ctx::Completer<Result<Description>> m_done;
    const char* m_code;
};

class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
  public:
    explicit SetLocalObserver(ctx::Completer<Result<void>> done) : m_done(std::move(done)) {}
    void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override;

  private:
    ctx::Completer<Result<void>> m_done;
};

class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
  public:
    explicit SetRemoteObserver(ctx::Completer<Result<void>> done) : m_done(std::move(done)) {}
    void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override;

  private:
    ctx::Completer<Result<void>> m_done;
};

class StatsObserver : public ::webrtc::RTCStatsCollectorCallback {
  public:
    explicit StatsObserver(ctx::Completer<Result<std::optional<CandidatePair>>> done)
        : m_done(std::move(done)) {}
    void OnStatsDelivered(const ::rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) override;

  private:
    ctx::Completer<Result<std::optional<CandidatePair>>> m_done;
};

}  // namespace velorn::core::link::rtc::detail
