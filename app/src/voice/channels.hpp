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
            if (!m_in_room && std::find(m_joining.begin(), m_joining.end(), room.id) == m_joining.end()) return false;
            m_room = std::move(room);
            ++m_version;
        }
        m_wake.wake_all();
        return true;
    }
    // `expected`: the room id as the service writes it back.
    void join_begin(std::string expected) {
        const std::lock_guard lock(m_mutex);
        m_joining.push_back(std::move(expected));
    }
    // A join ended; without a room joined (now or before) and no other join under way the room goes.
    void join_end(const std::string& expected, bool joined) {
        {
            const std::lock_guard lock(m_mutex);
            if (auto it = std::find(m_joining.begin(), m_joining.end(), expected); it != m_joining.end())
                m_joining.erase(it);
            if (joined) m_in_room = true;
            if (m_in_room || !m_joining.empty() || !m_room) return;
            m_room.reset();
            ++m_version;
        }
        m_wake.wake_all();
    }
    void leave() {
        {
            const std::lock_guard lock(m_mutex);
            m_in_room = false;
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
    std::vector<std::string> m_joining;  // ids of the rooms being joined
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
