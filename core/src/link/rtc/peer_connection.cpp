#include "core/src/link/rtc/peer_connection.hpp"

#include <algorithm>
#include <cctype>

#include "core/src/link/rtc/connection_failure.hpp"
#include "core/src/link/rtc/internal.hpp"
#include "core/src/link/rtc/media_tracks.hpp"
#include "core/src/link/rtc/observers.hpp"
#include "core/src/link/rtc/remote_video.hpp"

namespace velorn::core::link::rtc {
namespace detail {
namespace {

::webrtc::SdpType to_stack(SdpType type) {
    return type == SdpType::Offer ? ::webrtc::SdpType::kOffer : ::webrtc::SdpType::kAnswer;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

ConnState from_stack(::webrtc::PeerConnectionInterface::PeerConnectionState state) {
    using S = ::webrtc::PeerConnectionInterface::PeerConnectionState;
    switch (state) {
        case S::kNew:
            return ConnState::New;
        case S::kConnecting:
            return ConnState::Connecting;
        case S::kConnected:
            return ConnState::Connected;
        case S::kDisconnected:
            return ConnState::Disconnected;
        case S::kFailed:
            return ConnState::Failed;
        case S::kClosed:
            return ConnState::Closed;
    }
    return ConnState::Failed;
}

std::optional<CandidateType> candidate_type(std::string_view word) {
    if (word == "host") return CandidateType::Host;
    if (word == "srflx") return CandidateType::Srflx;
    if (word == "prflx") return CandidateType::Prflx;
    if (word == "relay") return CandidateType::Relay;
    return std::nullopt;
}

std::optional<CandidateInfo> candidate_info(const ::webrtc::RTCStatsReport& report,
                                            const ::webrtc::RTCStatsMember<std::string>& id) {
    if (!id.is_defined()) return std::nullopt;
    const ::webrtc::RTCStats* stats = report.Get(*id);
    if (stats == nullptr) return std::nullopt;
    std::string_view kind = stats->type();
    if (kind != ::webrtc::RTCLocalIceCandidateStats::kType &&
        kind != ::webrtc::RTCRemoteIceCandidateStats::kType) {
        return std::nullopt;
    }
    const auto& c = static_cast<const ::webrtc::RTCIceCandidateStats&>(*stats);
    if (!c.candidate_type.is_defined()) return std::nullopt;
    auto type = candidate_type(*c.candidate_type);
    if (!type) return std::nullopt;
    CandidateInfo info;
    info.type = *type;
    if (c.address.is_defined()) {
        info.address = *c.address;
    } else if (c.ip.is_defined()) {
        info.address = *c.ip;
    }
    if (c.port.is_defined()) info.port = static_cast<std::uint16_t>(*c.port);
    if (c.protocol.is_defined()) info.protocol = *c.protocol;
    return info;
}

// A candidate of the selected connection as the ICE agent holds it.
std::optional<CandidateInfo> connection_candidate(const ::cricket::Candidate& c) {
    std::optional<CandidateType> type;
    if (c.type() == ::cricket::LOCAL_PORT_TYPE) type = CandidateType::Host;
    if (c.type() == ::cricket::STUN_PORT_TYPE) type = CandidateType::Srflx;
    if (c.type() == ::cricket::PRFLX_PORT_TYPE) type = CandidateType::Prflx;
    if (c.type() == ::cricket::RELAY_PORT_TYPE) type = CandidateType::Relay;
    if (!type || c.address().IsUnresolvedIP()) return std::nullopt;
    CandidateInfo info;
    info.type = *type;
    info.address = c.address().ipaddr().ToString();
    info.port = c.address().port();
    info.protocol = c.protocol();
    return info;
}

// The pair of the data transport's selected connection, read from the ICE agent (network thread).
// The statistics leave out the address of a peer-reflexive remote candidate, which two processes
// of one host often are to each other; the agent knows it.
std::optional<CandidatePair> connection_pair(::webrtc::PeerConnectionInterface& pc) {
    auto sctp = pc.GetSctpTransport();
    auto dtls = sctp ? sctp->dtls_transport() : nullptr;
    auto ice = dtls ? dtls->ice_transport() : nullptr;
    ::cricket::IceTransportInternal* agent = ice ? ice->internal() : nullptr;
    const ::cricket::Connection* selected = agent ? agent->selected_connection() : nullptr;
    if (selected == nullptr) return std::nullopt;
    auto local = connection_candidate(selected->local_candidate());
    auto remote = connection_candidate(selected->remote_candidate());
    if (!local || !remote) return std::nullopt;
    return CandidatePair{std::move(*local), std::move(*remote)};
}

// Every video codec that is asked again for lost packets also sends receiver reference times (RTCP
// XR), which the sender answers: a receive-only peer learns the line's round trip from them. Without
// it the stack's receiver takes a round trip of 100 ms, and asks again for a packet whose request or
// retransmission was lost only that long after, while every picture behind it waits.
void ask_receiver_round_trip(::cricket::SessionDescription& session) {
    const ::cricket::FeedbackParam nack(::cricket::kRtcpFbParamNack, ::cricket::kParamValueEmpty);
    const ::cricket::FeedbackParam rrtr(::cricket::kRtcpFbParamRrtr, ::cricket::kParamValueEmpty);
    for (auto& content : session.contents()) {
        auto* video = content.media_description() ? content.media_description()->as_video() : nullptr;
        if (!video) continue;
        auto codecs = video->codecs();
        for (auto& codec : codecs) {
            if (codec.HasFeedbackParam(nack) && !codec.HasFeedbackParam(rrtr)) codec.AddFeedbackParam(rrtr);
        }
        video->set_codecs(codecs);
    }
}

// The failed states of the connection's transports (rtc thread): the data channels' and every
// transceiver's, one and the same when bundled.
TransportStates transport_states(const PeerCore& peer) {
    TransportStates states;
    states.ice_was_connected = peer.ice_was_connected.load();
    states.was_connected = peer.was_connected.load();
    if (!peer.pc) return states;
    std::vector<::rtc::scoped_refptr<::webrtc::DtlsTransportInterface>> transports;
    if (auto sctp = peer.pc->GetSctpTransport()) transports.push_back(sctp->dtls_transport());
    for (const auto& transceiver : peer.pc->GetTransceivers()) {
        if (auto sender = transceiver->sender()) transports.push_back(sender->dtls_transport());
        if (auto receiver = transceiver->receiver()) transports.push_back(receiver->dtls_transport());
    }
    for (const auto& dtls : transports) {
        if (!dtls) continue;
        if (dtls->Information().state() == ::webrtc::DtlsTransportState::kFailed) states.dtls_failed = true;
        auto ice = dtls->ice_transport();
        const ::cricket::IceTransportInternal* agent = ice ? ice->internal() : nullptr;
        if (agent && agent->GetIceTransportState() == ::webrtc::IceTransportState::kFailed) states.ice_failed = true;
    }
    return states;
}

}  // namespace

Description describe(const ::webrtc::SessionDescriptionInterface& desc) {
    Description out;
    out.type = desc.GetType() == ::webrtc::SdpType::kOffer ? SdpType::Offer : SdpType::Answer;
    desc.ToString(&out.sdp);
    if (const ::cricket::SessionDescription* session = desc.description()) {
        for (const ::cricket::TransportInfo& info : session->transport_infos()) {
            if (const auto& fp = info.description.identity_fingerprint) {
                out.fingerprint = fp->algorithm + " " + lower(fp->GetRfc4572Fingerprint());
                break;
            }
        }
    }
    return out;
}

// ---- observers of the peer connection ----

void PeerObserver::OnDataChannel(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) {
    auto peer = m_peer.lock();
    if (!channel) return;
    if (!peer || !peer->pc || !peer->takes_announced) {
        channel->Close();
        return;
    }
    ChannelOptions options;
    options.announced = true;
    options.label = channel->label();
    options.id = static_cast<std::uint16_t>(std::max(channel->id(), 0));
    options.delivery = channel->ordered() ? Delivery::Ordered : Delivery::UnorderedNoRetransmit;
    auto core = std::make_shared<ChannelCore>(peer->engine, peer->strand, std::move(options), ChannelEvents{});
    peer->add_channel(core, std::move(channel));
    peer->post_strand([peer, core] {
        if (peer->finished || !peer->events.on_channel) {
            core->engine->post([core] { core->detach(std::nullopt); });
            return;
        }
        core->adopt(peer->events.on_channel(std::make_shared<DataChannel>(core)));
    });
}

void PeerObserver::OnNegotiationNeededEvent(uint32_t event_id) {
    auto peer = m_peer.lock();
    if (!peer || !peer->pc || !peer->pc->ShouldFireNegotiationNeededEvent(event_id)) return;
    peer->post_strand([peer] {
        if (!peer->finished && peer->events.on_negotiation_needed) peer->events.on_negotiation_needed();
    });
}

void PeerObserver::OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) {
    auto peer = m_peer.lock();
    if (!peer) return;
    StateChange change{from_stack(state), std::nullopt};
    if (change.state == ConnState::Closed) return;  // only our own close reports Closed, with its reason
    if (change.state == ConnState::Connected) peer->was_connected.store(true);
    if (change.state == ConnState::Failed) change.error = connection_failure(transport_states(*peer));
    peer->post_strand([peer, change] { peer->deliver_state(change); });
}

void PeerObserver::OnStandardizedIceConnectionChange(
    ::webrtc::PeerConnectionInterface::IceConnectionState state) {
    using S = ::webrtc::PeerConnectionInterface::IceConnectionState;
    if (state != S::kIceConnectionConnected && state != S::kIceConnectionCompleted) return;
    if (auto peer = m_peer.lock()) peer->ice_was_connected.store(true);
}

void PeerObserver::OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) {
    if (state != ::webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    auto peer = m_peer.lock();
    if (!peer) return;
    peer->post_strand([peer] {
        if (!peer->finished && peer->events.on_candidate) peer->events.on_candidate(std::nullopt);
    });
}

void PeerObserver::OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) {
    auto peer = m_peer.lock();
    if (!peer || candidate == nullptr) return;
    IceCandidate copy;
    copy.sdp_mid = candidate->sdp_mid();
    copy.sdp_mline_index = candidate->sdp_mline_index();
    if (!candidate->ToString(&copy.candidate)) return;
    peer->post_strand([peer, copy = std::move(copy)]() mutable {
        if (!peer->finished && peer->events.on_candidate) peer->events.on_candidate(std::move(copy));
    });
}

namespace {

// A told remote track ends: its video leaves the sinks and the application hears of it.
void report_track_ended(const std::shared_ptr<PeerCore>& peer, const ::webrtc::RtpReceiverInterface& receiver,
                        bool audio) {
    RemoteTrack track;
    track.kind = audio ? TrackKind::Audio : TrackKind::Video;
    if (auto t = receiver.track()) track.track_id = t->id();
    detail::detach_remote_video(*peer, track.track_id);
    peer->post_strand([peer, track = std::move(track)]() mutable {
        if (!peer->finished && peer->events.on_track_ended) peer->events.on_track_ended(std::move(track));
    });
}

// The stack reports a stopped track's end only after the tracks its description brings: the ones whose
// transceiver no longer receives leave the live set (and are told ended) before a new one is counted.
void drop_gone_tracks(const std::shared_ptr<PeerCore>& peer, std::vector<std::string>& live, bool audio) {
    if (!peer->pc) return;
    const auto type = audio ? ::cricket::MEDIA_TYPE_AUDIO : ::cricket::MEDIA_TYPE_VIDEO;
    for (const auto& tr : peer->pc->GetTransceivers()) {
        if (tr->media_type() != type) continue;
        auto r = tr->receiver();
        if (!r) continue;
        const auto fired = tr->fired_direction();
        const bool receives = !tr->stopping() && !tr->stopped() && fired &&
                              (*fired == ::webrtc::RtpTransceiverDirection::kSendRecv ||
                               *fired == ::webrtc::RtpTransceiverDirection::kRecvOnly);
        if (receives || std::erase(live, r->id()) == 0) continue;
        report_track_ended(peer, *r, audio);
    }
}

}  // namespace

void PeerObserver::OnTrack(::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) {
    auto peer = m_peer.lock();
    if (!peer || !transceiver) return;
    // One refused (and stopped here) before comes back while the peer still offers it: refused already.
    if (transceiver->stopping() || transceiver->stopped()) return;
    auto receiver = transceiver->receiver();
    if (!receiver) return;
    RemoteTrack track;
    track.kind =
        transceiver->media_type() == ::cricket::MEDIA_TYPE_AUDIO ? TrackKind::Audio : TrackKind::Video;
    track.mid = transceiver->mid().value_or("");
    auto t = receiver->track();
    if (t) track.track_id = t->id();
    auto& live = track.kind == TrackKind::Audio ? peer->remote_audio : peer->remote_video;
    const std::size_t bound = track.kind == TrackKind::Audio ? peer->config.max_remote_audio
                                                             : peer->config.max_remote_video;
    const std::string id = receiver->id();
    const bool known = std::ranges::find(live, id) != live.end();
    if (!known && live.size() >= bound) drop_gone_tracks(peer, live, track.kind == TrackKind::Audio);
    if (!known && live.size() >= bound) {
        // Stopped once the stack has finished applying the description that brought it.
        peer->engine->post([peer, id] {
            if (peer->rtc_closed || !peer->pc) return;
            for (const auto& tr : peer->pc->GetTransceivers()) {
                auto r = tr->receiver();
                if (r && r->id() == id && !tr->stopping() && !tr->stopped()) (void)tr->StopStandard();
            }
        });
        peer->post_strand([peer, track = std::move(track)]() mutable {
            if (!peer->finished && peer->events.on_track_refused) peer->events.on_track_refused(std::move(track));
        });
        return;
    }
    if (!known) live.push_back(id);
    if (t && !peer->rtc_closed) {
        std::optional<std::uint32_t> ssrc;
        for (const auto& encoding : receiver->GetParameters().encodings) {
            if (encoding.ssrc) ssrc = *encoding.ssrc;
            break;
        }
        detail::attach_remote_video(*peer, t.get(), ssrc);
    }
    peer->post_strand([peer, track = std::move(track)]() mutable {
        if (!peer->finished && peer->events.on_track) peer->events.on_track(std::move(track));
    });
}

void PeerObserver::OnRemoveTrack(::rtc::scoped_refptr<::webrtc::RtpReceiverInterface> receiver) {
    auto peer = m_peer.lock();
    if (!peer || !receiver) return;
    const std::string id = receiver->id();
    const bool audio = receiver->media_type() == ::cricket::MEDIA_TYPE_AUDIO;
    auto& live = audio ? peer->remote_audio : peer->remote_video;
    if (std::erase(live, id) == 0) return;  // refused, or already told ended
    report_track_ended(peer, *receiver, audio);
}

void CreateDescObserver::OnSuccess(::webrtc::SessionDescriptionInterface* desc) {
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
    if (auto* session = owned->description()) ask_receiver_round_trip(*session);
    m_done.set(describe(*owned));
}

void CreateDescObserver::OnFailure(::webrtc::RTCError error) { m_done.set(fail(m_code, error.message())); }

void SetLocalObserver::OnSetLocalDescriptionComplete(::webrtc::RTCError error) {
    if (error.ok()) return m_done.set();
    m_done.set(fail("rtc_local_desc", error.message()));
}

void SetRemoteObserver::OnSetRemoteDescriptionComplete(::webrtc::RTCError error) {
    if (error.ok()) return m_done.set();
    m_done.set(fail("rtc_remote_desc", error.message()));
}

void StatsObserver::OnStatsDelivered(const ::rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) {
    for (const auto* transport : report->GetStatsOfType<::webrtc::RTCTransportStats>()) {
        if (!transport->selected_candidate_pair_id.is_defined()) continue;
        const ::webrtc::RTCStats* stats = report->Get(*transport->selected_candidate_pair_id);
        if (stats == nullptr || std::string_view(stats->type()) != ::webrtc::RTCIceCandidatePairStats::kType)
            continue;
        const auto& pair = static_cast<const ::webrtc::RTCIceCandidatePairStats&>(*stats);
        auto local = candidate_info(*report, pair.local_candidate_id);
        auto remote = candidate_info(*report, pair.remote_candidate_id);
        if (local && remote) return m_done.set(std::optional<CandidatePair>(CandidatePair{*local, *remote}));
    }
    m_done.set(std::optional<CandidatePair>());
}

// ---- PeerCore ----

PeerCore::PeerCore(std::shared_ptr<EngineCore> engine_core, PeerConfig peer_config, PeerEvents peer_events)
    : engine(std::move(engine_core)),
      strand(boost::asio::make_strand(engine->runtime.io())),
      config(std::move(peer_config)),
      events(std::move(peer_events)),
      deadline(strand),
      takes_announced(static_cast<bool>(events.on_channel)),
      video_frames(events.on_video_frame) {}

PeerCore::~PeerCore() = default;

void PeerCore::add_channel(const std::shared_ptr<ChannelCore>& channel,
                           ::rtc::scoped_refptr<::webrtc::DataChannelInterface> stack_channel) {
    std::erase_if(channels, [](const std::shared_ptr<ChannelCore>& c) { return !c->dc; });
    channels.push_back(channel);
    channel->attach(std::move(stack_channel));
}

namespace {

// Counts a statistics request of a peer down once the stack delivered it.
class PeerCountedStats : public ::webrtc::RTCStatsCollectorCallback {
  public:
    PeerCountedStats(std::weak_ptr<PeerCore> peer, ::rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> inner)
        : m_peer(std::move(peer)), m_inner(std::move(inner)) {}
    void OnStatsDelivered(const ::rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) override {
        m_inner->OnStatsDelivered(report);
        if (auto peer = m_peer.lock()) peer->stats_delivered();
    }

  private:
    std::weak_ptr<PeerCore> m_peer;
    ::rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> m_inner;
};

}  // namespace

bool PeerCore::request_stats(::rtc::scoped_refptr<::webrtc::RTCStatsCollectorCallback> callback,
                             ::rtc::scoped_refptr<::webrtc::RtpSenderInterface> sender) {
    if (!pc || rtc_closed || closing) return false;
    ++stats_pending;
    auto counted = ::rtc::make_ref_counted<PeerCountedStats>(weak_from_this(), std::move(callback));
    if (sender) {
        pc->GetStats(std::move(sender), counted);
    } else {
        pc->GetStats(counted.get());
    }
    return true;
}

void PeerCore::shutdown_rtc(StateChange final_state) {
    auto self = shared_from_this();  // leaving engine->peers may drop the last other reference
    if (!rtc_closed && pc && stats_pending > 0) {
        // The stack gathers statistics partly on its network thread, this one, and Close() waits for
        // that part: called before it ran, Close() would wait forever. The last delivery runs the close.
        if (close_waiting) return;
        closing = true;
        close_waiting = std::move(final_state);
        ::rtc::Thread::Current()->PostDelayedTask(
            [weak = weak_from_this()] {
                auto peer = weak.lock();
                if (!peer || !peer->close_waiting) return;
                k_log.warn("link rtc {}: istatistikler {} ms içinde gelmedi, bağlantı kapatılıyor", peer->log_name(),
                           k_close_stats_wait.count());
                auto waiting = std::move(*peer->close_waiting);
                peer->close_waiting.reset();
                peer->stats_pending = 0;
                peer->shutdown_rtc(std::move(waiting));
            },
            ::webrtc::TimeDelta::Millis(k_close_stats_wait.count()));
        return;
    }
    if (!rtc_closed) {
        rtc_closed = true;
        close_waiting.reset();
        auto open_channels = std::move(channels);
        channels.clear();
        for (auto& channel : open_channels) channel->detach(std::nullopt);
        video_sinks.clear();
        remote_video.clear();
        remote_audio.clear();
        if (pc) {
            pc->Close();
            pc = nullptr;  // released here, on the rtc thread that is also the network thread
        }
        std::erase_if(engine->peers, [this](const std::shared_ptr<PeerCore>& p) { return p.get() == this; });
        if (engine->peers.empty() && engine->on_peers_gone) engine->on_peers_gone();
    }
    post_strand(
        [self, final_state = std::move(final_state)]() mutable { self->finish(std::move(final_state)); });
}

void PeerCore::stats_delivered() {
    if (stats_pending > 0) --stats_pending;
    if (stats_pending > 0 || !close_waiting || rtc_closed) return;
    // Called from within the stack's delivery: the close runs as the next task, once it has returned.
    ::rtc::Thread::Current()->PostTask([self = shared_from_this()] {
        if (!self->close_waiting || self->stats_pending > 0) return;
        auto waiting = std::move(*self->close_waiting);
        self->close_waiting.reset();
        self->shutdown_rtc(std::move(waiting));
    });
}

void PeerCore::deliver_state(StateChange change) {
    if (finished) return;
    state.store(change.state);
    if (change.state == ConnState::Connected || change.state == ConnState::Failed) deadline.cancel();
    if (change.state == ConnState::Failed) {
        k_log.info("link rtc {}: bağlantı başarısız ({})", log_name(),
                   change.error ? change.error->text() : "");
    }
    if (events.on_state) events.on_state(std::move(change));
}

void PeerCore::finish(StateChange final_state) {
    if (finished) return;
    finished = true;
    state.store(final_state.state);
    deadline.cancel();
    PeerEvents last = std::move(events);
    events = {};
    if (last.on_state) last.on_state(std::move(final_state));
}

void PeerCore::arm_deadline() {
    if (finished || state.load() == ConnState::Connected) return;
    deadline.expires_after(config.connect_timeout);
    deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->finished || self->state.load() == ConnState::Connected) return;
        k_log.info("link rtc {}: {} ms içinde bağlanamadı", self->log_name(),
                   self->config.connect_timeout.count());
        StateChange failed{ConnState::Failed, Error{"timeout", "connect", {}, 0}};
        if (!self->engine->post([self, failed] { self->shutdown_rtc(failed); })) self->finish(failed);
    });
}

std::function<void()> hold_stats(const PeerConnection& pc) {
    auto core = pc.core();
    (void)core->engine->post([core] { ++core->stats_pending; });
    return [core] { (void)core->engine->post([core] { core->stats_delivered(); }); };
}

}  // namespace detail

// ---- PeerConnection ----

using detail::ask_rtc;
using detail::PeerCore;

PeerConnection::PeerConnection(std::shared_ptr<PeerCore> core) : m_core(std::move(core)) {}

PeerConnection::~PeerConnection() { close("dropped"); }

ConnState PeerConnection::state() const { return m_core->state.load(); }

void PeerConnection::close(std::string reason) {
    auto core = m_core;
    StateChange closed{ConnState::Closed, Error{"closed", std::move(reason), {}, 0}};
    if (!core->engine->post([core, closed] { core->shutdown_rtc(closed); })) {
        core->post_strand([core, closed] { core->finish(closed); });
    }
}

boost::asio::awaitable<Result<Description>> PeerConnection::create_offer() {
    auto answer = ask_rtc<Description>(*m_core->engine, [core = m_core](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        auto observer = ::rtc::make_ref_counted<detail::CreateDescObserver>(std::move(done), "rtc_offer");
        core->pc->CreateOffer(observer.get(), ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    });
    co_return co_await detail::answer_of(std::move(answer));
}

boost::asio::awaitable<Result<Description>> PeerConnection::create_answer() {
    auto answer = ask_rtc<Description>(*m_core->engine, [core = m_core](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        auto observer = ::rtc::make_ref_counted<detail::CreateDescObserver>(std::move(done), "rtc_answer");
        core->pc->CreateAnswer(observer.get(), ::webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    });
    co_return co_await detail::answer_of(std::move(answer));
}

namespace {

// Whether `name` is an mDNS host name ("<label>.local", as a peer hiding its host address hands
// out): labels of letters, digits and hyphens.
bool is_mdns_name(std::string_view name) {
    static constexpr std::string_view k_suffix = ".local";
    if (name.size() <= k_suffix.size()) return false;
    const auto suffix = name.substr(name.size() - k_suffix.size());
    for (std::size_t i = 0; i < k_suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(suffix[i])) != k_suffix[i]) return false;
    const auto labels = name.substr(0, name.size() - k_suffix.size());
    if (labels.front() == '.' || labels.back() == '.' || labels.find("..") != std::string_view::npos) return false;
    for (unsigned char c : labels)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

// False for an address no peer can be reached at: multicast, broadcast or unspecified, and for a
// name other than an mDNS one: the stack would ask the system's resolver, which sends any other
// name to the network's name servers and reads some numbers as an address ("4294967295" is the
// broadcast address), and then dial whatever it stands for.
bool candidate_address_usable(const ::rtc::SocketAddress& address) {
    if (address.IsUnresolvedIP()) return is_mdns_name(address.hostname());
    const ::rtc::IPAddress ip = address.ipaddr().Normalized();
    if (::rtc::IPIsUnspec(ip) || ::rtc::IPIsAny(ip)) return false;
    if (ip.family() == AF_INET) {
        const std::uint32_t v4 = ip.v4AddressAsHostOrderInteger();
        return (v4 >> 28) != 0xE && v4 != 0xFFFFFFFFu;
    }
    return ip.ipv6_address().s6_addr[0] != 0xFF;
}

// Takes out of a remote description the candidates it carries that a trickled one would be refused
// for (its "a=candidate" lines reach the stack with it, unchecked otherwise).
void drop_unusable_candidates(::webrtc::SessionDescriptionInterface& desc) {
    const ::cricket::SessionDescription* session = desc.description();
    if (session == nullptr) return;
    std::vector<::cricket::Candidate> unusable;
    for (std::size_t m = 0; m < desc.number_of_mediasections() && m < session->contents().size(); ++m) {
        const ::webrtc::IceCandidateCollection* list = desc.candidates(m);
        if (list == nullptr) continue;
        for (std::size_t i = 0; i < list->count(); ++i) {
            ::cricket::Candidate c = list->at(i)->candidate();
            if (candidate_address_usable(c.address())) continue;
            c.set_transport_name(session->contents()[m].name);  // the section the removal looks it up by
            unusable.push_back(std::move(c));
        }
    }
    if (!unusable.empty()) desc.RemoveCandidates(unusable);
}

}  // namespace

boost::asio::awaitable<Result<void>> PeerConnection::set_local_description(Description description) {
    const bool offer = description.type == SdpType::Offer;
    auto applied_answer = ask_rtc<void>(*m_core->engine, [core = m_core, description](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        ::webrtc::SdpParseError error;
        auto desc =
            ::webrtc::CreateSessionDescription(detail::to_stack(description.type), description.sdp, &error);
        if (!desc) return done.set(fail("bad_sdp", error.description));
        core->pc->SetLocalDescription(std::move(desc),
                                      ::rtc::make_ref_counted<detail::SetLocalObserver>(std::move(done)));
    });
    auto applied = co_await detail::answer_of(std::move(applied_answer));
    if (applied && offer && !m_core->negotiation_started.exchange(true)) {
        m_core->post_strand([core = m_core] { core->arm_deadline(); });
    }
    co_return applied;
}

boost::asio::awaitable<Result<void>> PeerConnection::set_remote_description(Description description) {
    const bool offer = description.type == SdpType::Offer;
    auto applied_answer = ask_rtc<void>(*m_core->engine, [core = m_core, description](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        ::webrtc::SdpParseError error;
        auto desc =
            ::webrtc::CreateSessionDescription(detail::to_stack(description.type), description.sdp, &error);
        if (!desc) return done.set(fail("bad_sdp", error.description));
        drop_unusable_candidates(*desc);
        core->pc->SetRemoteDescription(std::move(desc),
                                       ::rtc::make_ref_counted<detail::SetRemoteObserver>(std::move(done)));
    });
    auto applied = co_await detail::answer_of(std::move(applied_answer));
    if (applied && offer && !m_core->negotiation_started.exchange(true)) {
        m_core->post_strand([core = m_core] { core->arm_deadline(); });
    }
    co_return applied;
}

boost::asio::awaitable<Result<void>> PeerConnection::rollback() {
    auto applied_answer = ask_rtc<void>(*m_core->engine, [core = m_core](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        ::webrtc::SdpParseError error;
        auto desc = ::webrtc::CreateSessionDescription(::webrtc::SdpType::kRollback, "", &error);
        if (!desc) return done.set(fail("bad_sdp", error.description));
        core->pc->SetLocalDescription(std::move(desc),
                                      ::rtc::make_ref_counted<detail::SetLocalObserver>(std::move(done)));
    });
    co_return co_await detail::answer_of(std::move(applied_answer));
}

boost::asio::awaitable<SignalingState> PeerConnection::signaling_state() {
    auto answer = ask_rtc<SignalingState>(*m_core->engine, [core = m_core](auto done) {
        if (!core->pc) return done.set(SignalingState::Closed);
        using S = ::webrtc::PeerConnectionInterface::SignalingState;
        switch (core->pc->signaling_state()) {
            case S::kStable: return done.set(SignalingState::Stable);
            case S::kHaveLocalOffer: return done.set(SignalingState::HaveLocalOffer);
            case S::kHaveRemoteOffer: return done.set(SignalingState::HaveRemoteOffer);
            case S::kHaveLocalPrAnswer: return done.set(SignalingState::HaveLocalPranswer);
            case S::kHaveRemotePrAnswer: return done.set(SignalingState::HaveRemotePranswer);
            case S::kClosed: return done.set(SignalingState::Closed);
        }
        done.set(SignalingState::Closed);
    });
    auto got = co_await detail::answer_of(std::move(answer));
    co_return got ? *got : SignalingState::Closed;
}


boost::asio::awaitable<Result<void>> PeerConnection::add_remote_candidate(IceCandidate candidate) {
    auto answer = ask_rtc<void>(*m_core->engine, [core = m_core, candidate](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        ::webrtc::SdpParseError error;
        std::unique_ptr<::webrtc::IceCandidateInterface> c(::webrtc::CreateIceCandidate(
            candidate.sdp_mid, candidate.sdp_mline_index, candidate.candidate, &error));
        if (!c) return done.set(fail("bad_candidate", error.description));
        if (!candidate_address_usable(c->candidate().address()))
            return done.set(fail("bad_candidate", "no peer has this address"));
        if (core->remote_candidates >= k_remote_candidates_max)
            return done.set(fail("too_many_candidates", "the connection has its remote candidates"));
        ++core->remote_candidates;
        auto shared = std::make_shared<decltype(done)>(std::move(done));
        core->pc->AddIceCandidate(std::move(c), [shared](::webrtc::RTCError e) {
            if (e.ok()) return shared->set();
            shared->set(fail("bad_candidate", e.message()));
        });
    });
    co_return co_await detail::answer_of(std::move(answer));
}

namespace {

boost::asio::awaitable<std::optional<Description>> read_description(std::shared_ptr<PeerCore> core,
                                                                    bool local) {
    auto got_answer = ask_rtc<std::optional<Description>>(*core->engine, [core, local](auto done) {
        std::optional<Description> out;
        if (core->pc) {
            const auto* desc = local ? core->pc->local_description() : core->pc->remote_description();
            if (desc != nullptr) out = detail::describe(*desc);
        }
        done.set(std::move(out));
    });
    auto got = co_await detail::answer_of(std::move(got_answer));
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

}  // namespace

boost::asio::awaitable<std::optional<Description>> PeerConnection::local_description() {
    co_return co_await read_description(m_core, true);
}

boost::asio::awaitable<std::optional<Description>> PeerConnection::remote_description() {
    co_return co_await read_description(m_core, false);
}

boost::asio::awaitable<Result<std::optional<CandidatePair>>> PeerConnection::selected_pair() {
    auto answer = ask_rtc<std::optional<CandidatePair>>(*m_core->engine, [core = m_core](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        if (auto pair = detail::connection_pair(*core->pc)) return done.set(std::move(pair));
        if (core->closing) return done.set(fail("closed", "peer connection closing"));
        (void)core->request_stats(::rtc::make_ref_counted<detail::StatsObserver>(std::move(done)));
    });
    co_return co_await detail::answer_of(std::move(answer));
}

boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> PeerConnection::open_channel(
    ChannelOptions options, ChannelEvents events) {
    auto channel = std::make_shared<detail::ChannelCore>(m_core->engine, m_core->strand, std::move(options),
                                                         std::move(events));
    auto opened_answer = ask_rtc<void>(*m_core->engine, [core = m_core, channel](auto done) {
        if (!core->pc) return done.set(fail("closed", "peer connection closed"));
        ::webrtc::DataChannelInit init;
        init.negotiated = !channel->options.announced;
        if (init.negotiated) init.id = channel->options.id;
        init.ordered = channel->options.delivery == Delivery::Ordered;
        if (channel->options.delivery == Delivery::UnorderedNoRetransmit) init.maxRetransmits = 0;
        auto made = core->pc->CreateDataChannelOrError(channel->options.label, &init);
        if (!made.ok()) return done.set(fail("dc_create", made.error().message()));
        core->add_channel(channel, made.MoveValue());
        done.set();
    });
    auto opened = co_await detail::answer_of(std::move(opened_answer));
    if (!opened) co_return std::unexpected(opened.error());
    co_return std::make_shared<DataChannel>(std::move(channel));
}

void PeerConnection::request_key_frame(const std::string& track_id) {
    m_core->engine->post([core = m_core, track_id] {
        for (auto& sink : core->video_sinks) {
            if (sink->track_id() == track_id) sink->request_key_frame();
        }
    });
}

boost::asio::awaitable<Result<void>> PeerConnection::add_track(TrackKind kind, std::string track_id) {
    auto answer = ask_rtc<void>(*m_core->engine, [core = m_core, kind, track_id](auto done) {
        if (!core->pc || !core->engine->factory) return done.set(fail("closed", "peer connection closed"));
        done.set(detail::add_sending_track(*core->engine->factory, *core->pc, kind, track_id));
    });
    co_return co_await detail::answer_of(std::move(answer));
}

}  // namespace velorn::core::link::rtc
