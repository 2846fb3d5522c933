#include "core/src/link/session/link_context.hpp"

namespace velorn::core::link::session {

void LinkContext::register_service(std::shared_ptr<ChannelService> service) {
    if (!service) return;
    const auto kind = service->kind();
    std::lock_guard lock(m_mutex);
    m_services[kind] = std::move(service);
}

std::shared_ptr<ChannelService> LinkContext::service(std::uint8_t kind) const {
    std::lock_guard lock(m_mutex);
    auto it = m_services.find(kind);
    return it == m_services.end() ? nullptr : it->second;
}

void LinkContext::set_gate(std::shared_ptr<ChannelGate> gate) {
    std::lock_guard lock(m_mutex);
    m_gate = std::move(gate);
}

std::shared_ptr<ChannelGate> LinkContext::gate() const {
    std::lock_guard lock(m_mutex);
    return m_gate;
}

std::shared_ptr<LinkContext> link_context() {
    static const std::shared_ptr<LinkContext> context = std::make_shared<LinkContext>();
    return context;
}

}  // namespace velorn::core::link::session
