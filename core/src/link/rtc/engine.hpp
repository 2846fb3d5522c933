#pragma once
// The WebRTC engine: one per process, built in main and passed down. It owns the stack's threads and
// its peer-connection factory, and creates peer connections.
//
// One thread ("velorn-rtc") is the stack's network, signalling and worker thread: with separate
// network and signalling threads, destroying a peer connection whose DTLS failed aborts the process
// inside the stack, and a separate worker trips the stack's (always on) check against blocking calls
// in both directions once media tracks exist. Encoders run on task queues of their own. Every call
// into the stack runs on the rtc thread; callbacks from the stack only copy their data and post it to
// the peer's strand on the core runtime, where the caller's handlers run.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/rtc/peer_connection.hpp"
#include "core/src/link/rtc/stack_log.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::rtc {

namespace detail {
struct EngineCore;
}

// Which local interfaces ICE gathers host candidates on.
enum class Networks {
    WithLoopback,     // every interface, loopback included (peers on one host connect)
    WithoutLoopback,  // every interface but loopback (the stack's own default)
    LoopbackOnly,     // loopback only: tests that must not touch other addresses
};

struct EngineOptions {
    Networks networks = Networks::WithLoopback;
    // Runtime whose strands run the peers' handlers; empty: the core runtime.
    ctx::RuntimeHandle runtime;
    // How much of the stack's own log goes to ours (stack_log.hpp). Off by default: once any log sink
    // is attached the stack formats every one of its verbose lines (a third of its time under load).
    // The first engine that asks for it sets it for the process.
    StackLog stack_log = StackLog::Off;
    // The VA-API render node video tracks try their hardware H.264 encoder on first (OpenH264 takes
    // over when it fails): unset, the first /dev/dri/renderD* that opens; empty, none.
    std::optional<std::string> render_node;
};

class Engine {
  public:
    // Starts the threads and builds the factory (Opus audio codecs and the built-in video codecs,
    // H.264 among them). Fails with "rtc_init" when the stack cannot be set up.
    static Result<std::unique_ptr<Engine>> start(EngineOptions options);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();  // stop()

    // Closes every peer connection (their handlers get Closed), releases the factory and joins the
    // threads. Idempotent. Never call it from a peer's handler.
    void stop();

    // Creates a peer connection; its handlers run on a strand of its own. Fails with
    // "peer_connection" (the stack's text as detail) or "closed" after stop().
    boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_peer(PeerConfig config,
                                                                                PeerEvents events);

  private:
    explicit Engine(std::shared_ptr<detail::EngineCore> core);
    std::shared_ptr<detail::EngineCore> m_core;
};

}  // namespace velorn::core::link::rtc
