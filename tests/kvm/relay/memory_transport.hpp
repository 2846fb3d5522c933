#pragma once
// Two transports joined in memory, frames carried as they are: the link's input channel as the
// session loop sees it, without a link.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/kvm/relay/types.hpp"
#include "core/src/link/tunnel/async_queue.hpp"

namespace velorn::test::kvm_relay {

using core::kvm::relay::Bytes;
using Queue = core::link::tunnel::AsyncQueue<Bytes>;

class MemoryTransport final : public core::kvm::relay::RelayTransport {
public:
    MemoryTransport(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out) : m_in(std::move(in)), m_out(std::move(out)) {}

    boost::asio::awaitable<core::kvm::relay::ChanResult<void>> send(Bytes frame) override {
        const auto at = std::chrono::steady_clock::now();  // before the lock a reader of sent() may hold
        std::optional<core::ctx::Pending<void>> released;
        std::function<void()> during;
        {
            std::lock_guard lock(m_sent_mutex);
            during.swap(m_during);
        }
        if (during) during();
        {
            std::lock_guard lock(m_sent_mutex);
            m_sent.push_back({at, frame});
            if (m_aborted) co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
            if (m_stalled) released = m_release.wait();
        }
        if (released) {
            (void)co_await core::ctx::async_join(std::move(*released));
            std::lock_guard lock(m_sent_mutex);
            if (m_aborted) co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
        }
        if (!m_out->push(std::move(frame))) co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
        co_return core::kvm::relay::ChanResult<void>();
    }
    boost::asio::awaitable<core::kvm::relay::ChanResult<core::kvm::relay::Inbound>> recv() override {
        m_receiving.fetch_add(1);
        auto frame = co_await m_in->pop(m_in_place ? core::ctx::JoinResume::InPlace : core::ctx::JoinResume::Deferred);
        m_receiving.fetch_sub(1);
        if (!frame) co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
        co_return core::kvm::relay::Inbound{std::move(*frame), false};
    }
    std::uint8_t path() const override { return 5; }
    // Before the task starts: a frame pushed on the receiver's worker resumes the receive within that
    // push, as the relay's reader hands each message on in its own turn.
    void receive_in_place() { m_in_place = true; }
    // A receive waits for the next frame.
    bool receiving() const { return m_receiving.load() > 0; }
    // Both directions end, as a closed link channel.
    void close() {
        m_in->close();
        m_out->close();
    }
    // The next send runs `during` before it takes the frame (a test moves its clock there, as a slow
    // write would).
    void during_next_send(std::function<void()> during) {
        std::lock_guard lock(m_sent_mutex);
        m_during = std::move(during);
    }
    // From now on a send waits, as for a peer that stopped reading, until abort().
    void stall() {
        std::lock_guard lock(m_sent_mutex);
        m_stalled = true;
    }
    // The sends waiting since stall() go through, and later ones do not wait.
    void resume() {
        {
            std::lock_guard lock(m_sent_mutex);
            m_stalled = false;
        }
        m_release.wake_all();
    }
    void abort() override {
        {
            std::lock_guard lock(m_sent_mutex);
            m_aborted = true;
        }
        m_release.wake_all();
        close();
    }

    // Every frame given to send, with the steady instant it was given.
    struct Sent {
        std::chrono::steady_clock::time_point at;
        Bytes frame;
    };
    std::vector<Sent> sent() const {
        std::lock_guard lock(m_sent_mutex);
        return m_sent;
    }

private:
    std::shared_ptr<Queue> m_in, m_out;
    mutable std::mutex m_sent_mutex;
    std::vector<Sent> m_sent;
    std::function<void()> m_during;
    bool m_stalled = false, m_aborted = false, m_in_place = false;
    std::atomic<int> m_receiving{0};
    core::ctx::WakeSignal m_release;
};

struct MemoryPair {
    std::shared_ptr<Queue> ab = std::make_shared<Queue>(), ba = std::make_shared<Queue>();
    std::shared_ptr<MemoryTransport> a = std::make_shared<MemoryTransport>(ba, ab);
    std::shared_ptr<MemoryTransport> b = std::make_shared<MemoryTransport>(ab, ba);
};

}  // namespace velorn::test::kvm_relay
