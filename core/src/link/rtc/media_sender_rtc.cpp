#include "core/src/link/rtc/media_sender_rtc.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "absl/strings/match.h"
#include "api/video/nv12_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "core/src/link/rtc/internal.hpp"
#include "core/src/link/rtc/remote_video.hpp"
#include "core/src/link/rtc/rtcp_key_requests.hpp"
#include "core/src/link/rtc/send_loss.hpp"
#include "rtc_base/time_utils.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace velorn::core::link::rtc::detail {
namespace {

inline constexpr log::Target k_media_log{"core::link::media_tx"};
inline constexpr auto k_stats_every = std::chrono::milliseconds(250);
// Pictures of one track in flight at once (the encoder's queue holds one or two).
inline constexpr std::size_t k_pool_buffers = 4;

class ScreenVideoSource : public ::rtc::AdaptedVideoTrackSource {
  public:
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    // Screen content: the stack keeps the resolution and lowers the frame rate under pressure.
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
    void push(const ::webrtc::VideoFrame& frame) { OnFrame(frame); }
};

struct StackFigures {
    std::optional<std::uint32_t> ssrc;  // the sender's media SSRC
    std::uint64_t key_requests = 0;
    media_tx::SendFeedback rest;
    media_tx::EncoderFigures encoder;  // encode_ms not yet: from the totals below
    std::uint32_t frames_encoded = 0;
    double total_encode_s = 0;
    // The sender's packets (retransmissions included) and its retransmissions; none until reported.
    std::optional<std::uint64_t> packets_sent;
    std::uint64_t retransmitted = 0;
};

// The codec capabilities of video senders, `first` before the rest; H.264 and VP8 only, with their
// retransmission formats. Without those a packet sent again and the stack's padding (its probes of the
// line, frequent while a still screen sends little) share the pictures' sequence numbers: a lost
// padding packet, which is never sent again, then leaves a gap that every later picture waits behind
// until a key frame.
std::vector<::webrtc::RtpCodecCapability> video_preferences(::webrtc::PeerConnectionFactoryInterface& factory,
                                                            media_tx::VideoCodec first) {
    std::vector<::webrtc::RtpCodecCapability> out;
    const std::string_view first_name = first == media_tx::VideoCodec::Vp8 ? "VP8" : "H264";
    const auto all = factory.GetRtpSenderCapabilities(::cricket::MEDIA_TYPE_VIDEO).codecs;
    for (const auto& c : all)
        if (c.name == first_name) out.push_back(c);
    if (first == media_tx::VideoCodec::Vp8) {
        for (const auto& c : all)
            if (c.name == "H264") out.push_back(c);
    }
    for (const auto& c : all)
        if (c.name == ::cricket::kRtxCodecName) out.push_back(c);
    return out;
}

class VideoRow;

// Video senders by media SSRC, for the key frame requests the event log reads out of received RTCP.
// Filled from each sender's statistics; an entry whose row is gone is dropped when next looked at.
// SSRCs are random per sender: another peer's equal one would only cost a picture pushed again.
class KeyRequestRoutes {
  public:
    static KeyRequestRoutes& get() {
        static KeyRequestRoutes routes;
        return routes;
    }
    void set(std::uint32_t ssrc, std::weak_ptr<VideoRow> row) {
        std::lock_guard lock(m_mutex);
        m_rows[ssrc] = std::move(row);
    }
    std::shared_ptr<VideoRow> find(std::uint32_t ssrc) {
        std::lock_guard lock(m_mutex);
        auto it = m_rows.find(ssrc);
        if (it == m_rows.end()) return nullptr;
        auto row = it->second.lock();
        if (!row) m_rows.erase(it);
        return row;
    }

  private:
    std::mutex m_mutex;
    std::map<std::uint32_t, std::weak_ptr<VideoRow>> m_rows;  // m_mutex
};

class VideoRow : public media_tx::VideoTrackInput, public std::enable_shared_from_this<VideoRow> {
  public:
    VideoRow(std::string key, std::string id, std::weak_ptr<PeerCore> peer, std::function<void()> renegotiate)
        : m_key(std::move(key)),
          m_id(std::move(id)),
          m_peer(std::move(peer)),
          m_renegotiate(std::move(renegotiate)) {}

    bool push(const media_tx::Nv12Picture& picture) override {
        if (!picture.data || picture.width < 2 || picture.height < 2) return push_filled(0, 0, {});
        const std::size_t w = picture.width & ~1u, h = picture.height & ~1u;
        return push_filled(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), [&](std::span<std::uint8_t> nv12) {
            // Rows of the picture's own width; the luma rows, then the chroma rows.
            for (std::size_t y = 0; y < h + h / 2; ++y) {
                const std::size_t from = y < h ? y : std::size_t{picture.height} + (y - h);
                std::memcpy(nv12.data() + y * w, picture.data + from * picture.width, w);
            }
        });
    }

    bool push_filled(std::uint32_t width, std::uint32_t height, const Nv12Fill& fill) override {
        ::rtc::scoped_refptr<ScreenVideoSource> source;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) return false;
            source = m_source;
        }
        const int w = static_cast<int>(width & ~1u), h = static_cast<int>(height & ~1u);
        if (!source || !fill || w < 2 || h < 2) return true;
        const std::size_t bytes = std::size_t(w) * std::size_t(h) * 3 / 2;
        ::rtc::scoped_refptr<::webrtc::NV12Buffer> buffer;
        {
            std::lock_guard lock(m_pool_mutex);
            buffer = m_pool.CreateNV12Buffer(w, h);
        }
        if (!buffer) buffer = ::webrtc::NV12Buffer::Create(w, h);  // all pooled ones still in flight
        // The stack's buffers of an even size are tight NV12: luma rows, then chroma rows, w bytes each.
        if (buffer->StrideY() == w && buffer->StrideUV() == w && buffer->DataUV() == buffer->DataY() + std::size_t(w) * h) {
            fill({buffer->MutableDataY(), bytes});
        } else {
            std::vector<std::uint8_t> nv12(bytes);
            fill(nv12);
            ::libyuv::CopyPlane(nv12.data(), w, buffer->MutableDataY(), buffer->StrideY(), w, h);
            ::libyuv::CopyPlane(nv12.data() + std::size_t(w) * h, w, buffer->MutableDataUV(), buffer->StrideUV(), w, h / 2);
        }
        source->push(::webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(buffer)
                         .set_timestamp_us(::rtc::TimeMicros())
                         .set_rotation(::webrtc::kVideoRotation_0)
                         .build());
        return true;
    }

    media_tx::SendFeedback feedback(std::uint64_t* version) const override {
        std::lock_guard lock(m_mutex);
        const_cast<VideoRow*>(this)->poll_stats_locked();
        if (version) *version = m_version;
        return m_value;
    }

    std::string track_id() const override { return m_id; }

    void on_key_frame_request(std::function<void()> listener) override {
        std::lock_guard lock(m_mutex);
        m_key_listener = std::make_shared<const std::function<void()>>(std::move(listener));
    }

    // rtc thread: the peer asked for a key frame of this sender (read from its RTCP).
    void peer_asked_key_frame() {
        std::shared_ptr<const std::function<void()>> listener;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped) return;
            listener = m_key_listener;
        }
        if (listener && *listener) (*listener)();
    }

    media_tx::EncoderFigures encoder_figures() const override {
        std::lock_guard lock(m_mutex);
        return m_figures;
    }

    // VP8 goes first in the track's preferences, H.264 stays as the second choice; the renegotiation
    // that follows makes the stack's encoder VP8 on the same stream.
    bool use_codec(media_tx::VideoCodec codec) override {
        ::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopped || !m_transceiver) return false;
            transceiver = m_transceiver;
        }
        auto peer = m_peer.lock();
        if (!peer) return false;
        auto renegotiate = m_renegotiate;
        const std::string key = m_key;
        return peer->engine->post([peer, transceiver, codec, renegotiate, key] {
            if (!peer->pc || peer->rtc_closed || !peer->engine->factory) return;
            auto codecs = video_preferences(*peer->engine->factory, codec);
            if (codecs.empty() ||
                codecs.front().name != (codec == media_tx::VideoCodec::Vp8 ? "VP8" : "H264")) {
                k_media_log.warn("link medya: {}: kodlayıcı bu derlemede yok", key);
                return;
            }
            if (auto set = transceiver->SetCodecPreferences(codecs); !set.ok()) {
                k_media_log.warn("link medya: {}: kodlayıcı tercihi: {}", key, set.message());
                return;
            }
            k_media_log.info("link medya: {}: {} ile gönderiliyor", key, codecs.front().name);
            if (renegotiate) renegotiate();
        });
    }

    void set_max_bitrate(std::uint32_t kbps) override {
        ::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver;
        {
            std::lock_guard lock(m_mutex);
            m_cap_kbps = kbps;  // a cap set before the stack took the track applies when it does
            transceiver = m_transceiver;
        }
        auto peer = m_peer.lock();
        if (!transceiver || !peer) return;
        peer->engine->post([peer, transceiver, kbps] { apply_cap(*peer, *transceiver, kbps); });
    }

    // rtc thread: the sender's encoding cap; the first cap of the connection also starts the stack's
    // send estimate, which otherwise starts near 300 kbit/s and grows by a few percent a second.
    static void apply_cap(PeerCore& peer, ::webrtc::RtpTransceiverInterface& transceiver, std::uint32_t kbps) {
        if (!peer.pc || peer.rtc_closed || kbps == 0) return;
        const int bps = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, std::numeric_limits<int>::max()));
        auto sender = transceiver.sender();
        auto parameters = sender->GetParameters();
        for (auto& encoding : parameters.encodings) encoding.max_bitrate_bps = bps;
        (void)sender->SetParameters(parameters);
        if (!peer.send_estimate_started) {
            peer.send_estimate_started = true;
            ::webrtc::BitrateSettings start;
            start.start_bitrate_bps = bps;
            (void)peer.pc->SetBitrate(start);
        }
    }

    const std::string& key() const { return m_key; }

    // rtc thread: the stack took the track. False when the row was removed meanwhile.
    // The cap set meanwhile goes to `cap_kbps`.
    bool attach(::rtc::scoped_refptr<ScreenVideoSource> source,
                ::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver, std::uint32_t* cap_kbps) {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return false;
        m_source = std::move(source);
        m_transceiver = std::move(transceiver);
        *cap_kbps = m_cap_kbps;
        return true;
    }

    // Ends the row; the transceiver the stack holds for it, if any.
    ::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> close() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_source = nullptr;
        return std::exchange(m_transceiver, nullptr);
    }

    // A completed negotiation: the peer may have a new decoder, send a key frame.
    void request_key_frame() {
        std::lock_guard lock(m_mutex);
        if (!m_transceiver) return;
        ++m_own_key_requests;
        m_value.key_frame_requests = m_own_key_requests + m_stack.key_requests;
        ++m_version;
    }

    // Signalling thread (the rtc thread).
    void stats_arrived(const StackFigures& figures) {
        std::lock_guard lock(m_mutex);
        m_polling = false;
        if (figures.ssrc && figures.ssrc != m_ssrc) {
            m_ssrc = figures.ssrc;
            KeyRequestRoutes::get().set(*m_ssrc, weak_from_this());
        }
        m_stack = figures;
        media_tx::SendFeedback next = figures.rest;
        next.key_frame_requests = m_own_key_requests + figures.key_requests;
        // The loss before recovery: what the sender sent again, over the receiver's report (which
        // counts what the retransmissions recovered as received). A window still open keeps the last.
        if (figures.packets_sent) {
            if (auto loss = m_send_loss.update(*figures.packets_sent, figures.retransmitted,
                                               std::chrono::steady_clock::now())) {
                m_line_loss = *loss;
            }
        }
        next.loss_permille = std::max(next.loss_permille, m_line_loss);
        if (figures.frames_encoded > 0) {
            media_tx::EncoderFigures e = figures.encoder;
            const std::uint32_t frames =
                figures.frames_encoded - std::min(figures.frames_encoded, m_frames_encoded);
            const double seconds = std::max(0.0, figures.total_encode_s - m_total_encode_s);
            e.encode_ms = frames > 0 ? seconds * 1000.0 / frames : m_figures.encode_ms;
            m_frames_encoded = figures.frames_encoded;
            m_total_encode_s = figures.total_encode_s;
            m_figures = e;
        }
        if (next != m_value) {
            m_value = next;
            ++m_version;
        }
    }

  private:
    void poll_stats_locked();

    const std::string m_key;
    const std::string m_id;
    const std::weak_ptr<PeerCore> m_peer;
    const std::function<void()> m_renegotiate;
    mutable std::mutex m_mutex;
    bool m_stopped = false;
    media_tx::EncoderFigures m_figures;
    std::uint32_t m_frames_encoded = 0;
    double m_total_encode_s = 0;
    ::rtc::scoped_refptr<ScreenVideoSource> m_source;
    ::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> m_transceiver;
    media_tx::SendFeedback m_value;
    std::uint64_t m_version = 0;
    std::uint64_t m_own_key_requests = 0;
    std::uint32_t m_cap_kbps = 0;
    StackFigures m_stack;
    SendLoss m_send_loss;
    std::uint16_t m_line_loss = 0;  // thousandths, from the last closed window
    std::optional<std::uint32_t> m_ssrc;  // routed to this row since its statistics named it
    std::shared_ptr<const std::function<void()>> m_key_listener;
    bool m_polling = false;
    std::chrono::steady_clock::time_point m_last_poll{};
    std::mutex m_pool_mutex;
    // Buffers recycled once the stack drops its last reference; the producer fills them in place.
    ::webrtc::VideoFrameBufferPool m_pool{false, k_pool_buffers};  // m_pool_mutex
};

class StatsReader : public ::webrtc::RTCStatsCollectorCallback {
  public:
    explicit StatsReader(std::weak_ptr<VideoRow> row) : m_row(std::move(row)) {}
    void OnStatsDelivered(const ::rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) override {
        auto row = m_row.lock();
        if (!row || !report) return;
        StackFigures f;
        for (const auto* out : report->GetStatsOfType<::webrtc::RTCOutboundRTPStreamStats>()) {
            if (out->ssrc.is_defined() && !f.ssrc) f.ssrc = *out->ssrc;
            if (out->pli_count.is_defined()) f.key_requests += *out->pli_count;
            if (out->fir_count.is_defined()) f.key_requests += *out->fir_count;
            if (out->frames_encoded.is_defined()) f.frames_encoded += *out->frames_encoded;
            if (out->packets_sent.is_defined()) f.packets_sent = f.packets_sent.value_or(0) + *out->packets_sent;
            if (out->retransmitted_packets_sent.is_defined()) f.retransmitted += *out->retransmitted_packets_sent;
            if (out->total_encode_time.is_defined()) f.total_encode_s += *out->total_encode_time;
            if (out->frames_per_second.is_defined()) f.encoder.encoded_fps = *out->frames_per_second;
            if (out->quality_limitation_reason.is_defined()) {
                f.encoder.cpu_limited = *out->quality_limitation_reason == "cpu";
            }
            if (out->encoder_implementation.is_defined()) {
                const auto& name = *out->encoder_implementation;
                f.encoder.software = name.find("OpenH264") != std::string::npos || name.find("x264") != std::string::npos;
            }
            if (out->codec_id.is_defined()) {
                if (const auto* codec = report->GetAs<::webrtc::RTCCodecStats>(*out->codec_id);
                    codec && codec->mime_type.is_defined() &&
                    absl::EqualsIgnoreCase(*codec->mime_type, "video/VP8")) {
                    f.encoder.codec = media_tx::VideoCodec::Vp8;
                }
            }
        }
        for (const auto* source : report->GetStatsOfType<::webrtc::RTCVideoSourceStats>()) {
            if (source->frames_per_second.is_defined()) f.encoder.input_fps = *source->frames_per_second;
        }
        for (const auto* in : report->GetStatsOfType<::webrtc::RTCRemoteInboundRtpStreamStats>()) {
            if (in->fraction_lost.is_defined()) {
                f.rest.loss_permille = static_cast<std::uint16_t>(std::clamp(*in->fraction_lost, 0.0, 1.0) * 1000.0);
            }
        }
        for (const auto* pair : report->GetStatsOfType<::webrtc::RTCIceCandidatePairStats>()) {
            if (!pair->nominated.is_defined() || !*pair->nominated) continue;
            if (pair->available_outgoing_bitrate.is_defined()) {
                f.rest.remb_kbps = static_cast<std::uint32_t>(
                    std::clamp(*pair->available_outgoing_bitrate / 1000.0, 0.0, 4'294'967'295.0));
            }
            if (pair->current_round_trip_time.is_defined()) {
                f.rest.link_figure = static_cast<std::uint32_t>(
                    std::clamp(*pair->current_round_trip_time * 1000.0, 0.0, 4'294'967'295.0));
            }
        }
        row->stats_arrived(f);
    }

  private:
    std::weak_ptr<VideoRow> m_row;
};

void VideoRow::poll_stats_locked() {
    const auto now = std::chrono::steady_clock::now();
    if (m_polling || !m_transceiver || now - m_last_poll < k_stats_every) return;
    auto peer = m_peer.lock();
    if (!peer) return;
    m_polling = true;
    m_last_poll = now;
    // The transceiver's calls wait for the rtc thread, which may itself be waiting for this row's lock
    // (a key frame request read from the peer's RTCP): it is asked for its sender there, not here.
    auto transceiver = m_transceiver;
    std::weak_ptr<VideoRow> weak = weak_from_this();
    const bool posted = peer->engine->post([peer, transceiver, weak]() mutable {
        if (!peer->request_stats(::rtc::make_ref_counted<StatsReader>(weak), transceiver->sender())) {
            if (auto row = weak.lock()) row->stats_arrived({});
        }
    });
    if (!posted) m_polling = false;
}

// The stack's event log, kept for two things: received RTCP packets, whose key frame requests go to the
// senders at once (the stack's own answer waits for the next picture, and its statistics are read
// only every 250 ms), and received RTP packets that end a picture, for the stall watch of received
// tracks (remote_video.hpp). Nothing is stored or written.
class KeyRequestLog final : public ::webrtc::RtcEventLog {
  public:
    bool StartLogging(std::unique_ptr<::webrtc::RtcEventLogOutput>, std::int64_t) override { return false; }
    void StopLogging() override {}
    void Log(std::unique_ptr<::webrtc::RtcEvent> event) override {
        if (!event) return;
        if (event->GetType() == ::webrtc::RtcEvent::Type::RtpPacketIncoming) {
            const auto& packet = static_cast<const ::webrtc::RtcEventRtpPacketIncoming&>(*event);
            if (packet.Marker() && packet.payload_length() > 0) remote_video_line_picture(packet.Ssrc());
            return;
        }
        if (event->GetType() != ::webrtc::RtcEvent::Type::RtcpPacketIncoming) return;
        const auto& packet = static_cast<const ::webrtc::RtcEventRtcpPacketIncoming&>(*event).packet();
        for (const auto ssrc : rtcp_key_request_ssrcs({packet.data(), packet.size()})) {
            if (auto row = KeyRequestRoutes::get().find(ssrc)) row->peer_asked_key_frame();
        }
    }
};

class KeyRequestLogFactory final : public ::webrtc::RtcEventLogFactoryInterface {
  public:
    std::unique_ptr<::webrtc::RtcEventLog> Create(::webrtc::RtcEventLog::EncodingType) const override {
        return std::make_unique<KeyRequestLog>();
    }
    std::unique_ptr<::webrtc::RtcEventLog> CreateRtcEventLog(::webrtc::RtcEventLog::EncodingType type) override {
        return Create(type);
    }
};

class MediaTx : public media_tx::MediaSender {
  public:
    MediaTx(std::weak_ptr<PeerCore> peer, std::function<void()> renegotiate)
        : m_peer(std::move(peer)), m_renegotiate(std::move(renegotiate)) {}

    Result<std::shared_ptr<media_tx::VideoTrackInput>> add_video_track(std::string key) override {
        auto peer = m_peer.lock();
        if (!peer || peer->state.load() == ConnState::Closed) return fail("peer_offline", "the session has ended");
        remove_track(key);
        std::shared_ptr<VideoRow> row;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return fail("peer_offline", "the session has ended");
            const std::uint32_t n = m_counters[key]++;
            row = std::make_shared<VideoRow>(key, n == 0 ? key : fmt::format("{}~{}", key, n), peer,
                                             m_renegotiate);
            m_tracks[key] = row;
        }
        auto renegotiate = m_renegotiate;
        const bool posted = peer->engine->post([peer, row, renegotiate] { attach_track(*peer, row, renegotiate); });
        if (!posted) {
            remove_track(key);
            return fail("peer_offline", "rtc engine stopped");
        }
        return row;
    }

    void remove_track(std::string_view key) override { remove_row(key, std::nullopt); }
    void remove_track_of(std::string_view key, std::string_view track_id) override { remove_row(key, track_id); }

    void renegotiated() override {
        std::vector<std::shared_ptr<VideoRow>> rows;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [key, row] : m_tracks) rows.push_back(row);
        }
        for (auto& row : rows) row->request_key_frame();
    }

    void stop() override {
        std::map<std::string, std::shared_ptr<VideoRow>, std::less<>> rows;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            rows.swap(m_tracks);
        }
        // The closing session takes its peer connection down with every sender.
        for (auto& [key, row] : rows) row->close();
    }

  private:
    // The row under `key` (only while it is the one named `track_id`, when given) goes.
    void remove_row(std::string_view key, std::optional<std::string_view> track_id) {
        std::shared_ptr<VideoRow> row;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_tracks.find(key);
            if (it == m_tracks.end() || (track_id && it->second->track_id() != *track_id)) return;
            row = std::move(it->second);
            m_tracks.erase(it);
        }
        auto transceiver = row->close();
        auto peer = m_peer.lock();
        if (!transceiver || !peer) return;
        auto renegotiate = m_renegotiate;
        peer->engine->post([peer, transceiver, renegotiate] {
            if (!peer->pc || peer->rtc_closed) return;
            if (transceiver->StopStandard().ok() && renegotiate) renegotiate();
        });
    }

    // rtc thread.
    static void attach_track(PeerCore& peer, const std::shared_ptr<VideoRow>& row,
                             const std::function<void()>& renegotiate) {
        if (!peer.pc || peer.rtc_closed || !peer.engine->factory) {
            row->close();
            return;
        }
        auto source = ::rtc::make_ref_counted<ScreenVideoSource>();
        auto track = peer.engine->factory->CreateVideoTrack(row->track_id(), source.get());
        ::webrtc::RtpTransceiverInit init;
        init.direction = ::webrtc::RtpTransceiverDirection::kSendRecv;
        init.stream_ids = {"velorn"};
        auto added = track ? peer.pc->AddTransceiver(track, init)
                           : ::webrtc::RTCErrorOr<::rtc::scoped_refptr<::webrtc::RtpTransceiverInterface>>(
                                 ::webrtc::RTCError(::webrtc::RTCErrorType::INTERNAL_ERROR, "no track"));
        if (!added.ok()) {
            k_media_log.warn("link medya (screen_send): {}: {}", row->key(), std::string(added.error().message()).substr(0, 120));
            row->close();
            return;
        }
        auto transceiver = added.MoveValue();
        // H.264 alone until the producer switches the track (use_codec).
        auto codecs = video_preferences(*peer.engine->factory, media_tx::VideoCodec::H264);
        if (auto set = transceiver->SetCodecPreferences(codecs); !set.ok()) {
            k_media_log.warn("link medya: {}: kodlayıcı tercihi: {}", row->key(), set.message());
        }
        std::uint32_t cap_kbps = 0;
        if (!row->attach(source, transceiver, &cap_kbps)) {
            (void)transceiver->StopStandard();
            k_media_log.info("link medya: {} eklenirken kaldırıldı; gönderici geri alındı", row->key());
            return;
        }
        VideoRow::apply_cap(peer, *transceiver, cap_kbps);
        if (renegotiate) renegotiate();
    }

    const std::weak_ptr<PeerCore> m_peer;
    const std::function<void()> m_renegotiate;
    std::mutex m_mutex;
    bool m_closed = false;                                                  // m_mutex
    std::map<std::string, std::shared_ptr<VideoRow>, std::less<>> m_tracks;  // m_mutex
    std::map<std::string, std::uint32_t, std::less<>> m_counters;           // m_mutex
};

}  // namespace
}  // namespace velorn::core::link::rtc::detail

namespace velorn::core::link::rtc {

namespace detail {
std::unique_ptr<::webrtc::RtcEventLogFactoryInterface> make_key_request_log_factory() {
    return std::make_unique<KeyRequestLogFactory>();
}
}  // namespace detail

std::shared_ptr<media_tx::MediaSender> rtc_media_sender(const std::shared_ptr<PeerConnection>& pc,
                                                        std::function<void()> renegotiate) {
    return std::make_shared<detail::MediaTx>(pc ? std::weak_ptr<detail::PeerCore>(pc->core())
                                                : std::weak_ptr<detail::PeerCore>(),
                                             std::move(renegotiate));
}

}  // namespace velorn::core::link::rtc
