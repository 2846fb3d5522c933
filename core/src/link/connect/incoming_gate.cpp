#include "core/src/link/connect/incoming_gate.hpp"

namespace velorn::core::link::connect {

IncomingGate::Slot::Slot(std::shared_ptr<IncomingGate> gate, std::string session_id)
    : m_gate(std::move(gate)), m_session_id(std::move(session_id)) {}

IncomingGate::Slot::Slot(Slot&& o) noexcept : m_gate(std::move(o.m_gate)), m_session_id(std::move(o.m_session_id)) {}

IncomingGate::Slot::~Slot() {
    if (!m_gate) return;
    std::lock_guard lock(m_gate->m_mutex);
    m_gate->m_in_flight.erase(m_session_id);
}

std::optional<IncomingGate::Slot> IncomingGate::try_enter(const std::string& session_id) {
    {
        std::lock_guard lock(m_mutex);
        if (m_in_flight.size() >= k_incoming_requests_max || !m_in_flight.insert(session_id).second)
            return std::nullopt;
    }
    return std::optional<Slot>(std::in_place, shared_from_this(), session_id);
}

std::size_t IncomingGate::in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_in_flight.size();
}

}  // namespace velorn::core::link::connect
