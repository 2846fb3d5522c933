#pragma once
// A ready link whose peer accepts each channel the moment it is asked for, as a peer on loopback with
// the service's yes still fresh answers: `open_channel` completes at once with the next id of this
// side's counter, and the link is the sink of its channels. A channel this side closes hears its close
// and takes no more messages either way, as on a session. The peer's messages are handed in with
// `deliver`.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::test {

class OpeningLink final : public core::link::session::LinkHandle, public core::link::session::ChannelSink {
  public:
    // What one channel saw: the bodies this side sent on it, in order, and whether it was closed.
    struct Seen {
        std::uint8_t id = 0;
        std::vector<std::vector<std::uint8_t>> sent;
        bool closed = false;
    };

    static std::shared_ptr<OpeningLink> make(core::link::session::PeerRecord peer) {
        auto link = std::shared_ptr<OpeningLink>(new OpeningLink(std::move(peer)));
        link->m_self = link;
        return link;
    }

    const core::link::session::PeerRecord& peer() const override { return m_peer; }
    core::link::session::SessionState state() const override {
        return core::link::session::SessionState::Ready;
    }
    core::link::noise_tcp::PathCode path() const override { return core::link::noise_tcp::PathCode::Host; }
    core::link::chan::ChanResult<void> send_records(std::vector<core::link::session::LinkRecord>) override {
        return {};
    }
    std::shared_ptr<core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }

    boost::asio::awaitable<core::link::chan::ChanResult<core::link::session::OpenedChannel>> open_channel(
        std::uint8_t, std::string, std::unique_ptr<core::link::session::ChanHandler> handler) override {
        std::uint8_t id;
        {
            std::lock_guard lock(m_mutex);
            id = m_next;
            m_next = static_cast<std::uint8_t>(m_next + 2);
            m_channels[id].handler = std::move(handler);
        }
        co_return core::link::session::OpenedChannel{id, m_self.lock()};
    }

    void close_channel(std::uint8_t channel, std::uint8_t) override {
        core::link::session::ChanHandler* handler = nullptr;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_channels.find(channel);
            if (it == m_channels.end() || it->second.closed) return;
            it->second.closed = true;
            handler = it->second.handler.get();
        }
        handler->on_close(core::link::session::CloseCause::local());
    }

    core::link::chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t,
                                            std::span<const std::uint8_t> body) override {
        std::lock_guard lock(m_mutex);
        auto it = m_channels.find(channel);
        if (it == m_channels.end() || it->second.closed)
            return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
        it->second.sent.emplace_back(body.begin(), body.end());
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }

    // The peer's message on an open channel; false once the channel is closed.
    bool deliver(std::uint8_t channel, std::span<const std::uint8_t> body, std::uint8_t codec = 1) {
        core::link::session::ChanHandler* handler = nullptr;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_channels.find(channel);
            if (it == m_channels.end() || it->second.closed) return false;
            handler = it->second.handler.get();
        }
        return handler->on_message(body, codec).has_value();
    }

    // Every channel asked for so far, in the order of their ids.
    std::vector<Seen> channels() {
        std::lock_guard lock(m_mutex);
        std::vector<Seen> out;
        for (const auto& [id, c] : m_channels) out.push_back({id, c.sent, c.closed});
        return out;
    }

  private:
    struct Channel {
        std::unique_ptr<core::link::session::ChanHandler> handler;
        std::vector<std::vector<std::uint8_t>> sent;
        bool closed = false;
    };

    explicit OpeningLink(core::link::session::PeerRecord peer) : m_peer(std::move(peer)) {}

    core::link::session::PeerRecord m_peer;
    std::weak_ptr<OpeningLink> m_self;
    std::mutex m_mutex;
    std::uint8_t m_next = 16;
    std::map<std::uint8_t, Channel> m_channels;
};

}  // namespace velorn::test
