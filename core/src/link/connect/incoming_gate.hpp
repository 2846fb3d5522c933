#pragma once
// The hub's session requests being handled: at most a few at once, one per session id, so a hub
// that sends thousands of requests cannot make as many service calls.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velorn::core::link::connect {

inline constexpr std::size_t k_incoming_requests_max = 32;  // well above a user's devices asking at once

class IncomingGate : public std::enable_shared_from_this<IncomingGate> {
  public:
    // Holds the session id's place until it goes.
    class Slot {
      public:
        Slot(std::shared_ptr<IncomingGate> gate, std::string session_id);
        Slot(Slot&& o) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot();

      private:
        std::shared_ptr<IncomingGate> m_gate;
        std::string m_session_id;
    };

    // None when the id is being handled already or the gate is full.
    std::optional<Slot> try_enter(const std::string& session_id);
    std::size_t in_flight() const;

  private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_in_flight;
};

}  // namespace velorn::core::link::connect
