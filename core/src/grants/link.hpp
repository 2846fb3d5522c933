#pragma once
// The grants message over link sessions: a peer's message applied as it arrives, this device's
// message sent once per session when the session becomes usable, and a sender for on-demand delivery.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::grants {

// Applies a grants record (raw kind 0xB8) from the peer; other records and unreadable payloads are
// dropped.
void grants_control_listener(std::int64_t device_id, const link::session::LinkRecord& record);

// Whether a message from the peer is held back for the end of its gap.
bool grants_peer_message_held(std::int64_t device_id);
// Sets the least time between two applied messages of one peer (a second by default).
void grants_peer_gap_set(std::chrono::milliseconds gap);

// Remembers, per peer, the session that already got this device's grants; a session's end drops the
// peer's message held back.
class GrantsSessionListener {
  public:
    explicit GrantsSessionListener(std::shared_ptr<link::session::LinkState> registry)
        : m_registry(std::move(registry)) {}
    void operator()(const link::session::SessionStatus& status);

  private:
    std::shared_ptr<link::session::LinkState> m_registry;
    std::mutex m_mutex;
    std::map<std::int64_t, std::string> m_last_session;  // device id -> session id
};

// Delivers the message on the peer's usable live session; answers whether the send succeeded.
bool grants_link_sender(const link::session::LinkState& registry, std::int64_t device_id,
                        std::span<const std::uint8_t> message);

// Registers the three with the session's listener lists and the grants senders; once per process.
void grants_link_register();

}  // namespace velorn::core::grants
