#include "core/src/grants/grants_link.hpp"

#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/grants_hooks.hpp"
#include "core/src/grants/grants_msg.hpp"

namespace velorn::core::grants {
namespace {

link::session::LinkRecord grants_record(std::span<const std::uint8_t> payload) {
    return {k_record_grants, {payload.begin(), payload.end()}};
}

}  // namespace

void grants_control_listener(std::int64_t device_id, const link::session::LinkRecord& record) {
    if (record.kind != k_record_grants) return;
    if (!read_wire_msg(record.payload)) return;
    (void)grants_apply_msg(grants_store().get(), device_directory(), device_id, record.payload);
}

void GrantsSessionListener::operator()(const link::session::SessionStatus& event) {
    using link::session::SessionState;
    const auto state = static_cast<SessionState>(event.state);
    if (state == SessionState::Closed) {
        std::lock_guard lock(m_mutex);
        m_last_session.erase(event.device_id);
        return;
    }
    if (!link::session::session_usable(state)) return;
    {
        std::lock_guard lock(m_mutex);
        auto [it, fresh] = m_last_session.try_emplace(event.device_id, event.session_id);
        if (!fresh) {
            if (it->second == event.session_id) return;  // ready <-> relay on one session sends once
            it->second = event.session_id;
        }
    }
    auto link = link::session::live_session_for_device(*m_registry, event.device_id);
    if (!link) return;
    const std::string message = grants_msg_for_peer(grants_store().get(), event.device_id);
    std::vector<link::session::LinkRecord> records;
    records.push_back(
        grants_record(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
    (void)link->send_records(std::move(records));  // the peer gets the grants next session if this fails
}

bool grants_link_sender(const link::session::LinkState& registry, std::int64_t device_id,
                        std::span<const std::uint8_t> message) {
    auto link = link::session::live_session_for_device(registry, device_id);
    if (!link || !link::session::session_usable(link->state())) return false;
    std::vector<link::session::LinkRecord> records;
    records.push_back(grants_record(message));
    return link->send_records(std::move(records)).has_value();
}

void grants_link_register() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto registry = link::session::session_registry();
        link::session::link_add_control_listener(
            std::make_shared<const link::session::ControlListener>(grants_control_listener))
            .keep();
        add_grants_sender(std::make_shared<const GrantsSender>([registry](
                                                                   std::int64_t device_id,
                                                                   std::span<const std::uint8_t> message) {
            return grants_link_sender(*registry, device_id, message);
        })).keep();
        auto listener = std::make_shared<GrantsSessionListener>(registry);
        link::session::link_add_session_listener(
            std::make_shared<const link::session::SessionListener>(
                [listener](const link::session::SessionStatus& status) { (*listener)(status); }))
            .keep();
    });
}

}  // namespace velorn::core::grants
