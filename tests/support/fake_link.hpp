#pragma once
// A link handle standing in for a live session: it records what is sent and closed, and hands a
// channel's close to the handler the test attached, as the session does.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::test {

class FakeLink final : public core::link::session::LinkHandle {
  public:
    using PathCode = core::link::noise_tcp::PathCode;
    using SessionState = core::link::session::SessionState;

    explicit FakeLink(core::link::session::PeerRecord peer, SessionState state = SessionState::Ready,
                      PathCode path = PathCode::Host, bool media = false)
        : m_peer(std::move(peer)), m_state(state), m_path(path) {
        if (media) m_sender = std::make_shared<core::link::media_tx::MediaSender>();
    }

    const core::link::session::PeerRecord& peer() const override { return m_peer; }
    SessionState state() const override {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    PathCode path() const override { return m_path; }
    std::optional<core::link::session::PeerKey> authenticated_key() const override {
        std::lock_guard lock(m_mutex);
        return m_key;
    }
    void set_authenticated_key(const core::link::session::PeerKey& key) {
        std::lock_guard lock(m_mutex);
        m_key = key;
    }
    std::shared_ptr<core::link::media_tx::MediaSender> media_sender() const override { return m_sender; }

    core::link::chan::ChanResult<void> send_records(
        std::vector<core::link::session::LinkRecord> records) override {
        std::lock_guard lock(m_mutex);
        sent.push_back(std::move(records));
        if (fail_sends) return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
        return {};
    }

    void close_channel(std::uint8_t channel, std::uint8_t code) override {
        core::link::session::ChanHandler* handler = nullptr;
        {
            std::lock_guard lock(m_mutex);
            closed.emplace_back(channel, code);
            if (auto it = m_handlers.find(channel); it != m_handlers.end()) handler = it->second;
        }
        if (handler) handler->on_close(core::link::session::CloseCause::local());
        {
            std::lock_guard lock(m_mutex);
            ++m_closes_done;
        }
        m_closes_cv.notify_all();
    }
    // Waits until `count` closes made through this link have reached their handlers.
    bool wait_closes(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        return m_closes_cv.wait_for(lock, limit, [&] { return m_closes_done >= count; });
    }

    void set_state(SessionState s) {
        std::lock_guard lock(m_mutex);
        m_state = s;
    }
    // The handler that hears a close of `channel` made through this link; the test owns it.
    void attach(std::uint8_t channel, core::link::session::ChanHandler* handler) {
        std::lock_guard lock(m_mutex);
        m_handlers[channel] = handler;
    }

    std::vector<std::vector<core::link::session::LinkRecord>> sent;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> closed;  // channel, code
    bool fail_sends = false;

  private:
    mutable std::mutex m_mutex;
    core::link::session::PeerRecord m_peer;
    SessionState m_state;
    PathCode m_path;
    std::optional<core::link::session::PeerKey> m_key;
    std::shared_ptr<core::link::media_tx::MediaSender> m_sender;
    std::map<std::uint8_t, core::link::session::ChanHandler*> m_handlers;
    std::condition_variable m_closes_cv;
    std::size_t m_closes_done = 0;
};

}  // namespace velorn::test
