#pragma once
// One WebRTC data channel side of a benchmark: a peer with channel 0 on its own runtime, signalled
// over a pipe or socket in [type u8][length u32][bytes] frames ('O' offer, 'A' answer, 'C' candidate;
// a benchmark may add its own types).

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/rtc/engine.hpp"

namespace velorn::bench::rtc_side {

namespace lr = velorn::core::link::rtc;
namespace lctx = velorn::core::ctx;

// Signal frames read from `in` and written to `out` (one socket: the same descriptor).
class SignalFrames {
  public:
    explicit SignalFrames(int fd) : m_in(fd), m_out(fd) {}
    SignalFrames(int in, int out) : m_in(in), m_out(out) {}
    void send(char type, const std::string& body) {
        std::lock_guard lock(m_mutex);
        const auto size = static_cast<std::uint32_t>(body.size());
        (void)(put(&type, 1) && put(&size, 4) && put(body.data(), body.size()));
    }
    std::optional<std::pair<char, std::string>> receive() {
        char type = 0;
        std::uint32_t size = 0;
        if (!get(&type, 1) || !get(&size, 4)) return std::nullopt;
        std::string body(size, '\0');
        if (!get(body.data(), size)) return std::nullopt;
        return std::make_pair(type, std::move(body));
    }

  private:
    bool put(const void* data, std::size_t size) {
        for (auto* p = static_cast<const char*>(data); size > 0;) {
            const auto n = ::write(m_out, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool get(void* data, std::size_t size) {
        for (auto* p = static_cast<char*>(data); size > 0;) {
            const auto n = ::read(m_in, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int m_in;
    int m_out;
    std::mutex m_mutex;
};

inline std::string candidate_body(const lr::IceCandidate& c) {
    return c.sdp_mid + "\n" + std::to_string(c.sdp_mline_index) + "\n" + c.candidate;
}

inline lr::IceCandidate candidate_from(const std::string& body) {
    const auto first = body.find('\n');
    const auto second = body.find('\n', first + 1);
    return {body.substr(0, first), std::stoi(body.substr(first + 1, second - first - 1)), body.substr(second + 1)};
}

struct RtcSide {
    std::unique_ptr<lctx::Runtime> runtime;
    std::unique_ptr<lr::Engine> engine;
    std::shared_ptr<lr::PeerConnection> pc;
    std::shared_ptr<lr::DataChannel> channel;

    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool failed = false;
    bool low = false;
    std::uint64_t rounds_done = 0;  // rounds the far side confirmed (the LAN benchmark's 'D' frames)

    bool start(SignalFrames& signal, lr::ChannelEvents events, std::uint64_t low_water, lr::Networks networks) {
        std::string error;
        runtime = lctx::Runtime::start({"rtc-bench", 2, 4}, &error);
        if (!runtime) return false;
        auto made = lr::Engine::start({networks, runtime->handle()});
        if (!made) return false;
        engine = std::move(*made);
        lr::PeerEvents peer_events;
        peer_events.on_candidate = [&signal](std::optional<lr::IceCandidate> c) {
            if (c) signal.send('C', candidate_body(*c));
        };
        peer_events.on_state = [this](lr::StateChange change) {
            if (change.state != lr::ConnState::Failed && change.state != lr::ConnState::Closed) return;
            std::lock_guard lock(mutex);
            failed = true;
            cv.notify_all();
        };
        auto pc_made = lctx::spawn_on(runtime->handle(), engine->create_peer({}, std::move(peer_events))).join();
        if (!pc_made || !*pc_made) return false;
        pc = std::move(**pc_made);
        events.on_open = [this] {
            std::lock_guard lock(mutex);
            open = true;
            cv.notify_all();
        };
        events.on_buffered_amount_low = [this] {
            std::lock_guard lock(mutex);
            low = true;
            cv.notify_all();
        };
        auto ch = lctx::spawn_on(runtime->handle(), pc->open_channel({0, "bench", lr::Delivery::Ordered}, std::move(events)))
                      .join();
        if (!ch || !*ch) return false;
        channel = std::move(**ch);
        channel->set_buffered_amount_low_threshold(low_water);
        return true;
    }

    bool wait_open() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return open || failed; }) && open;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto joined = lctx::spawn_on(runtime->handle(), std::move(task)).join();
        if (!joined) return velorn::fail("closed", joined.error().what);
        return std::move(*joined);
    }

    ~RtcSide() {
        pc.reset();
        channel.reset();
        if (engine) engine->stop();
    }
};

}  // namespace velorn::bench::rtc_side
