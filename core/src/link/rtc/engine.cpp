#include "core/src/link/rtc/engine.hpp"
#include "core/src/link/rtc/hardware_encoder.hpp"
#include "core/src/link/rtc/video_encoders.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/src/base/thread_priority.hpp"
#include "core/src/link/rtc/passthrough_decoder.hpp"
#include "core/src/link/rtc/internal.hpp"
#include "core/src/link/rtc/observers.hpp"

namespace velorn::core::link::rtc {
namespace detail {
namespace {

// The stack's log lines go to our log under the adapter's target: its errors and warnings as ours, its
// information and verbose lines (when asked for) at our info level, which the log keeps by default.
class LogBridge final : public ::rtc::LogSink {
  public:
    using ::rtc::LogSink::OnLogMessage;
    void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity) override {
        std::string_view text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        const log::Level level = severity >= ::rtc::LS_ERROR     ? log::Level::error
                                 : severity >= ::rtc::LS_WARNING ? log::Level::warn
                                                                 : log::Level::info;
        k_log.emit(level, "link rtc: {}", text);
    }
    void OnLogMessage(const std::string& message) override { OnLogMessage(message, ::rtc::LS_WARNING); }
};

::rtc::LoggingSeverity least_severity(StackLog stack_log) {
    switch (stack_log) {
        case StackLog::Verbose:
            return ::rtc::LS_VERBOSE;
        case StackLog::Info:
            return ::rtc::LS_INFO;
        case StackLog::Off:
        case StackLog::Warnings:
            break;
    }
    return ::rtc::LS_WARNING;
}

void init_stack_once(StackLog stack_log) {
    static std::once_flag once;
    std::call_once(once, [] {
        ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
        ::rtc::LogMessage::SetLogToStderr(false);
        ::rtc::InitializeSSL();
        // Received video leaves undecoded for the page, which shows each picture as it comes: the
        // stack holds no frame back for a playout time of its own. Pictures that become whole at once
        // (those behind a packet sent again) are handed over 10 ms apart, every one of them: with no
        // playout time at all the stack would hand over only the newest and drop the rest, which the
        // page's decoder then misses as references. The pacer and the send side's
        // transport controller run on the worker thread, which is also the network thread here: a
        // packet goes from the pacer to its socket without two thread hops. The pacer may send up to
        // 40 ms of its rate at once, so a picture's packets leave in one pass instead of one wake
        // every few milliseconds. Every key frame request reaches the sending track's encoder, whose
        // floor merges those inside its gap into the next key frame (the stack's own would drop them).
        // Loss alone (the receiver's report, before recovery) lowers the stack's estimate down to
        // 500 kbit/s, the screen rate table's floor, and no further: below it only delay does.
        static const char k_trials[] =
            "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:1/"
            "WebRTC-ZeroPlayoutDelay/min_pacing:10ms/"
            "WebRTC-SendPacketsOnWorkerThread/Enabled/"
            "WebRTC-BurstyPacer/burst:40ms/"
            "WebRTC-KeyframeInterval/min_keyframe_send_interval_ms:0/"
            "WebRTC-BweLossExperiment/Enabled-0.02,0.1,500/";
        ::webrtc::field_trial::InitFieldTrialsFromString(k_trials);
    });
    if (stack_log == StackLog::Off) return;
    static std::once_flag log_once;
    std::call_once(log_once, [stack_log] {
        // Never destroyed: the stack may log from its threads until the process ends.
        static LogBridge* bridge = new LogBridge;
        ::rtc::LogMessage::AddLogToStream(bridge, least_severity(stack_log));
    });
}

// The stack's sockets, with larger kernel buffers for UDP: at the default (about 208 KiB) a receiver
// that is off the processor for a moment drops packets of a fast data channel, and every drop halves
// the sender's congestion window. The kernel caps the sizes at its own maximum.
class BufferedSocketFactory final : public ::rtc::SocketFactory {
  public:
    explicit BufferedSocketFactory(::rtc::SocketFactory& inner) : m_inner(inner) {}
    ::rtc::Socket* CreateSocket(int family, int type) override {
        ::rtc::Socket* socket = m_inner.CreateSocket(family, type);
        if (socket != nullptr && type == SOCK_DGRAM) {
            socket->SetOption(::rtc::Socket::OPT_RCVBUF, k_udp_buffer_bytes);
            socket->SetOption(::rtc::Socket::OPT_SNDBUF, k_udp_buffer_bytes);
        }
        return socket;
    }

  private:
    static constexpr int k_udp_buffer_bytes = 4 * 1024 * 1024;
    ::rtc::SocketFactory& m_inner;
};

// Names of the interfaces that are not loopback, for LoopbackOnly.
std::vector<std::string> non_loopback_interfaces() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name != nullptr && (it->ifa_flags & IFF_LOOPBACK) == 0) names.insert(it->ifa_name);
    }
    freeifaddrs(list);
    return {names.begin(), names.end()};
}

int ignore_mask(Networks networks) {
    if (networks == Networks::WithoutLoopback) return ::rtc::kDefaultNetworkIgnoreMask;
    return ::rtc::kDefaultNetworkIgnoreMask & ~::rtc::ADAPTER_TYPE_LOOPBACK;
}

}  // namespace

bool EngineCore::post(absl::AnyInvocable<void() &&> task) {
    std::shared_lock lock(post_mutex);
    if (!accepting || !rtc_thread) return false;
    rtc_thread->PostTask(std::move(task));
    return true;
}

void EngineCore::stop() {
    {
        std::unique_lock lock(post_mutex);
        if (!accepting) return;
        accepting = false;
    }
    if (rtc_thread) {
        rtc_thread->BlockingCall([this] {
            auto open_peers = peers;  // shutdown_rtc removes each from `peers`
            for (auto& peer : open_peers) {
                peer->shutdown_rtc({ConnState::Closed, Error{"closed", "rtc engine stopped", {}, 0}});
            }
        });
        // A close put off behind statistics under way runs once they are delivered, or after its bound.
        ::rtc::Event gone;
        rtc_thread->BlockingCall([this, &gone] {
            if (peers.empty()) return gone.Set();
            on_peers_gone = [&gone] { gone.Set(); };
        });
        gone.Wait(::webrtc::TimeDelta::Millis(2 * k_close_stats_wait.count()));
        rtc_thread->BlockingCall([this] {
            on_peers_gone = nullptr;
            peers.clear();
            factory = nullptr;
        });
        rtc_thread->Stop();
    }
    std::unique_lock lock(post_mutex);
    rtc_thread.reset();
}

}  // namespace detail

Engine::Engine(std::shared_ptr<detail::EngineCore> core) : m_core(std::move(core)) {}

Engine::~Engine() { stop(); }

void Engine::stop() { m_core->stop(); }

Result<std::unique_ptr<Engine>> Engine::start(EngineOptions options) {
    detail::init_stack_once(options.stack_log);
    auto core = std::make_shared<detail::EngineCore>();
    core->runtime = options.runtime.valid() ? options.runtime : ctx::core_runtime_handle();

    core->rtc_thread = ::rtc::Thread::CreateWithSocketServer();
    core->rtc_thread->SetName("velorn-rtc", nullptr);
    if (!core->rtc_thread->Start()) {
        core->stop();
        return fail("rtc_init", "cannot start the rtc threads");
    }
    // The link road's input crosses this thread on both devices.
    core->rtc_thread->PostTask([] { (void)prefer_current_thread(); });

    ::webrtc::PeerConnectionFactoryDependencies deps;
    // One thread for all three roles: with separate network and signalling threads destroying a
    // connection whose DTLS failed aborts, and a separate worker makes the stack's checks abort on the
    // blocking calls media channels make both ways between it and the network thread.
    deps.network_thread = core->rtc_thread.get();
    deps.signaling_thread = core->rtc_thread.get();
    deps.worker_thread = core->rtc_thread.get();
    core->socket_factory = std::make_unique<detail::BufferedSocketFactory>(*core->rtc_thread->socketserver());
    deps.socket_factory = core->socket_factory.get();
    deps.task_queue_factory = detail::make_task_queue_factory();
    deps.call_factory = ::webrtc::CreateCallFactory();
    deps.trials = std::make_unique<::webrtc::FieldTrialBasedConfig>();
    deps.sctp_factory = detail::make_sctp_factory(core->rtc_thread.get());
    deps.event_log_factory = detail::make_key_request_log_factory();

    auto network_manager = std::make_unique<::rtc::BasicNetworkManager>(core->rtc_thread->socketserver());
    if (options.networks == Networks::LoopbackOnly) {
        network_manager->set_network_ignore_list(detail::non_loopback_interfaces());
    }
    deps.network_manager = std::move(network_manager);

    ::cricket::MediaEngineDependencies media;
    media.task_queue_factory = deps.task_queue_factory.get();
    // The stack's built-in audio factories carry no Opus: build Opus encoder and decoder explicitly.
    media.audio_encoder_factory = ::webrtc::CreateAudioEncoderFactory<::webrtc::AudioEncoderOpus>();
    media.audio_decoder_factory = ::webrtc::CreateAudioDecoderFactory<::webrtc::AudioDecoderOpus>();
    media.video_encoder_factory =
        detail::make_video_encoder_factory(options.render_node ? *options.render_node : find_render_node());
    // Received H.264 is handed over undecoded (remote_video.hpp): its decoder here does nothing; the formats
    // declared are the screen's.
    media.video_decoder_factory = detail::make_passthrough_decoder_factory(detail::make_video_decoder_factory());
    media.trials = deps.trials.get();
    deps.media_engine = ::cricket::CreateMediaEngine(std::move(media));

    core->factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!core->factory) {
        core->stop();
        return fail("rtc_init", "cannot build the peer connection factory");
    }
    ::webrtc::PeerConnectionFactoryInterface::Options factory_options;
    // The stack ignores loopback by default; peers on one host (and a loopback-only host) need it.
    factory_options.network_ignore_mask = detail::ignore_mask(options.networks);
    core->factory->SetOptions(factory_options);
    return std::unique_ptr<Engine>(new Engine(std::move(core)));
}

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> Engine::create_peer(PeerConfig config,
                                                                                    PeerEvents events) {
    auto peer = std::make_shared<detail::PeerCore>(m_core, std::move(config), std::move(events));
    auto created_answer = detail::ask_rtc<void>(*m_core, [peer](ctx::Completer<Result<void>> done) {
        detail::EngineCore& engine = *peer->engine;
        if (!engine.factory) return done.set(fail("closed", "rtc engine stopped"));

        ::webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
        rtc_config.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
        rtc_config.type = peer->config.policy == IcePolicy::RelayOnly
                              ? ::webrtc::PeerConnectionInterface::kRelay
                              : ::webrtc::PeerConnectionInterface::kAll;
        // No TCP ports: with them a connection listens on every address of this device and dials
        // each TCP candidate it is handed, any address and port the peer or the hub names, and writes
        // there. Pairs are UDP (host, reflexive, relayed; a relay may still be reached over TCP).
        rtc_config.tcp_candidate_policy = ::webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
        for (const IceServer& server : peer->config.ice_servers) {
            ::webrtc::PeerConnectionInterface::IceServer s;
            s.urls = server.urls;
            s.username = server.username;
            s.password = server.credential;
            rtc_config.servers.push_back(std::move(s));
        }

        peer->observer = std::make_unique<detail::PeerObserver>(peer);
        ::webrtc::PeerConnectionDependencies pc_deps(peer->observer.get());
        auto made = engine.factory->CreatePeerConnectionOrError(rtc_config, std::move(pc_deps));
        if (!made.ok()) {
            peer->observer.reset();
            detail::k_log.warn("link rtc: PeerConnection: {}", made.error().message());
            return done.set(fail("peer_connection", made.error().message()));
        }
        peer->pc = made.MoveValue();
        engine.peers.push_back(peer);
        done.set();
    });
    auto created = co_await detail::answer_of(std::move(created_answer));
    if (!created) co_return std::unexpected(created.error());
    co_return std::make_shared<PeerConnection>(std::move(peer));
}

}  // namespace velorn::core::link::rtc
