#pragma once
// The two hand-overs of a connection: the room watch (the room the service last reported, with a
// version readers wait on) and the packet channel from the microphone handler to the sender task.
// Both wake waiting coroutines through a WakeSignal; neither blocks its writer.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/voice/wire.hpp"
#include "core/src/ctx/async_wait.hpp"

namespace velorn::app::voice {

struct VoiceRoom {
    std::string id;
    std::uint16_t user_count = 0;
    std::uint16_t max_users = 0;
};

class VoiceRoomWatch {
public:
    struct Seen {
        std::optional<VoiceRoom> room;
        std::uint64_t version = 0;
        bool closed = false;
    };

    // A room state of the service, taken while this client is in a room it joined, or when it names a
    // room being joined: the service cannot put it in a room (and so send its microphone) that it did
    // not ask for.
    bool offer(VoiceRoom room) {
        {
            const std::lock_guard lock(m_mutex);
            const auto asked = std::any_of(m_joining.begin(), m_joining.end(),
                                           [&room](const auto& j) { return j.second == room.id; });
            if (!m_in_room && !asked) return false;
            m_room = std::move(room);
            ++m_version;
        }
        m_wake.wake_all();
        return true;
    }
    // `expected`: the room id as the service writes it back. The number names this join until it ends.
    std::uint64_t join_begin(std::string expected) {
        const std::lock_guard lock(m_mutex);
        const auto join = ++m_last_join;
        m_joining.emplace_back(join, std::move(expected));
        return join;
    }
    // False once a leave ended the join: no answer of the service counts for it any more.
    bool join_pending(std::uint64_t join) const {
        const std::lock_guard lock(m_mutex);
        return std::any_of(m_joining.begin(), m_joining.end(), [join](const auto& j) { return j.first == join; });
    }
    // A join ended; without a room joined (now or before) and no other join under way the room goes.
    // A join a leave ended meanwhile joins nothing. True when the client is now in the joined room.
    bool join_end(std::uint64_t join, bool joined) {
        {
            const std::lock_guard lock(m_mutex);
            const auto it =
                std::find_if(m_joining.begin(), m_joining.end(), [join](const auto& j) { return j.first == join; });
            if (it == m_joining.end()) joined = false;
            else m_joining.erase(it);
            if (joined) m_in_room = true;
            if (m_in_room || !m_joining.empty() || !m_room) return joined;
            m_room.reset();
            ++m_version;
        }
        m_wake.wake_all();
        return false;
    }
    // Out of the room, and out of every join still waiting for its answer.
    void leave() {
        {
            const std::lock_guard lock(m_mutex);
            m_in_room = false;
            m_joining.clear();
            m_room.reset();
            ++m_version;
        }
        m_wake.wake_all();
    }
    void close() {
        {
            const std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_wake.wake_all();
    }
    Seen read() const {
        const std::lock_guard lock(m_mutex);
        return {m_room, m_version, m_closed};
    }
    // Completes at the next change; take it before reading, so no change is missed.
    core::ctx::Pending<void> next_change() { return m_wake.wait(); }

private:
    mutable std::mutex m_mutex;
    std::optional<VoiceRoom> m_room;
    std::uint64_t m_version = 0;
    bool m_closed = false;
    bool m_in_room = false;
    std::uint64_t m_last_join = 0;
    std::vector<std::pair<std::uint64_t, std::string>> m_joining;  // joins under way and their rooms' ids
    core::ctx::WakeSignal m_wake;
};

class VoicePacketChannel {
public:
    // Never waits beyond the short hand-over; dropped once closed.
    void push(VoiceBytes&& packet) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_packets.push_back(std::move(packet));
        }
        m_wake.wake_all();
    }
    void close() {
        {
            const std::lock_guard lock(m_mutex);
            m_closed = true;
            m_packets.clear();
        }
        m_wake.wake_all();
    }
    // The oldest packet; none when empty (then `closed` tells whether more can come).
    std::optional<VoiceBytes> pop(bool& closed) {
        const std::lock_guard lock(m_mutex);
        closed = m_closed;
        if (m_packets.empty()) return std::nullopt;
        VoiceBytes p = std::move(m_packets.front());
        m_packets.pop_front();
        return p;
    }
    core::ctx::Pending<void> next_change() { return m_wake.wait(); }

private:
    std::mutex m_mutex;
    std::deque<VoiceBytes> m_packets;
    bool m_closed = false;
    core::ctx::WakeSignal m_wake;
};

// The microphone handler's end of a channel: the channel closes when the last copy of the handler's
// sink goes, that is when the audio thread released its streams.
class VoicePacketSenderEnd {
public:
    explicit VoicePacketSenderEnd(std::shared_ptr<VoicePacketChannel> channel) : m_channel(std::move(channel)) {}
    VoicePacketSenderEnd(const VoicePacketSenderEnd&) = delete;
    VoicePacketSenderEnd& operator=(const VoicePacketSenderEnd&) = delete;
    ~VoicePacketSenderEnd() { m_channel->close(); }
    void push(VoiceBytes&& packet) { m_channel->push(std::move(packet)); }

private:
    std::shared_ptr<VoicePacketChannel> m_channel;
};

}  // namespace velorn::app::voice
