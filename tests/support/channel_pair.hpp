#pragma once
// Two ends of one link channel joined in memory, as a live session joins them: what one side's sink
// sends reaches the other side's handler in order, on a delivery thread per direction (the session's
// delivery task), and `buffered` counts the bytes not yet delivered. Either side can be a raw end
// that records what arrives, to play a hostile peer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/link/session/chan_handler.hpp"

namespace velorn::test {

class ChannelPair {
public:
    // `a` opened the channel, `b` accepted it; both see channel id `channel`.
    ChannelPair(std::shared_ptr<core::link::session::ChanHandler> a, std::shared_ptr<core::link::session::ChanHandler> b,
                std::uint8_t channel = 7);
    ~ChannelPair();
    ChannelPair(const ChannelPair&) = delete;
    ChannelPair& operator=(const ChannelPair&) = delete;

    // Calls on_open on both ends.
    void open();
    // Ends delivery and calls on_close on both ends (once).
    void close();

    std::shared_ptr<core::link::session::ChannelSink> sink_of_a() const;  // a -> b
    std::shared_ptr<core::link::session::ChannelSink> sink_of_b() const;  // b -> a
    std::uint8_t channel() const { return m_channel; }
    // Errors the handlers returned from on_message, as texts.
    std::vector<std::string> handler_errors() const;
    // Holds b's deliveries to a (its buffer then fills) until released.
    void hold_b_to_a(bool hold);

    class Line;

    // The peer as each end's session knows it (set before open()).
    core::link::session::PeerRecord peer_seen_by_a, peer_seen_by_b;
    // The session each end's channel is on (set before open()); none by default.
    std::weak_ptr<core::link::session::LinkHandle> link_of_a, link_of_b;

private:
    std::shared_ptr<core::link::session::ChanHandler> m_a, m_b;
    std::uint8_t m_channel;
    std::shared_ptr<Line> m_ab, m_ba;
    bool m_closed = false;
};

// An end that keeps every message it is given.
class RecordingEnd final : public core::link::session::ChanHandler {
public:
    explicit RecordingEnd(std::uint8_t kind) : m_kind(kind) {}
    std::uint8_t kind() const override { return m_kind; }
    void on_open(const core::link::session::ChanContext& context) override;
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override;
    void on_close(const core::link::session::CloseCause&) override;

    // Waits until `pred` holds for the messages so far (each a body), at most `timeout`.
    bool wait(const std::function<bool(const std::vector<std::vector<std::uint8_t>>&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::vector<std::uint8_t>> messages() const;
    bool closed() const;
    void send(std::span<const std::uint8_t> body, std::uint8_t codec = 1);

private:
    std::uint8_t m_kind;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::uint8_t>> m_messages;
    std::shared_ptr<core::link::session::ChannelSink> m_sink;
    std::uint8_t m_channel = 0;
    bool m_closed = false;
};

// Events an emitter was given, for waiting on them.
class EventLog {
public:
    std::function<void(std::string_view, const nlohmann::json&)> emitter();
    bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<nlohmann::json> events() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<nlohmann::json> events;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace velorn::test
