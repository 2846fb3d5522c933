#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::session {

void LinkState::insert_live(std::int64_t device_id, std::shared_ptr<LinkHandle> link) {
    std::lock_guard lock(m_live_mutex);
    m_live[device_id] = std::move(link);
}

bool LinkState::insert_live_if_absent(std::int64_t device_id, std::shared_ptr<LinkHandle> link) {
    std::lock_guard lock(m_live_mutex);
    return m_live.emplace(device_id, std::move(link)).second;
}

void LinkState::remove_live(std::int64_t device_id, const LinkHandle* link) {
    std::lock_guard lock(m_live_mutex);
    auto it = m_live.find(device_id);
    if (it != m_live.end() && it->second.get() == link) m_live.erase(it);
}

std::shared_ptr<LinkHandle> LinkState::live(std::int64_t device_id) const {
    std::lock_guard lock(m_live_mutex);
    auto it = m_live.find(device_id);
    return it == m_live.end() ? nullptr : it->second;
}

void LinkState::for_each_live(const std::function<void(const LinkHandle&)>& visit) const {
    std::lock_guard lock(m_live_mutex);
    for (const auto& [device_id, link] : m_live)
        if (link) visit(*link);
}

std::vector<std::shared_ptr<LinkHandle>> LinkState::live_links() const {
    std::lock_guard lock(m_live_mutex);
    std::vector<std::shared_ptr<LinkHandle>> out;
    out.reserve(m_live.size());
    for (const auto& [device_id, link] : m_live)
        if (link) out.push_back(link);
    return out;
}

void LinkState::add_probe(std::shared_ptr<caps_registry::CapProbe> probe) {
    std::lock_guard lock(m_probe_mutex);
    m_probes.push_back(std::move(probe));
}

std::vector<std::shared_ptr<caps_registry::CapProbe>> LinkState::probes() const {
    std::lock_guard lock(m_probe_mutex);
    return m_probes;
}

void LinkState::cache_local_record(caps_registry::CapsRecord record) {
    std::lock_guard lock(m_cache_mutex);
    m_local_record = std::move(record);
}

std::optional<caps_registry::CapsRecord> LinkState::cached_local_record() const {
    std::lock_guard lock(m_cache_mutex);
    return m_local_record;
}

std::shared_ptr<LinkState> session_registry() {
    static const std::shared_ptr<LinkState> state = std::make_shared<LinkState>();
    return state;
}

std::shared_ptr<LinkHandle> live_session_for_device(const LinkState& state, std::int64_t device_id) {
    return state.live(device_id);
}

std::shared_ptr<LinkHandle> files_session_lookup(std::int64_t device_id) {
    return live_session_for_device(*session_registry(), device_id);
}

void session_notify_consent(LinkState& state, std::int64_t device_id, std::uint8_t channel_kind,
                            ConsentDecision decision) {
    auto link = state.live(device_id);
    if (!link) return;
    std::vector<LinkRecord> batch;
    batch.push_back({k_record_consent, {channel_kind, static_cast<std::uint8_t>(decision)}});
    (void)link->send_records(std::move(batch));  // a closed link is not reported, nor retried
}

void session_notify_consent(std::int64_t device_id, std::uint8_t channel_kind, ConsentDecision decision) {
    session_notify_consent(*session_registry(), device_id, channel_kind, decision);
}

MediaRoute link_media_sender_for_device(const LinkState& state, std::int64_t device_id) {
    auto link = state.live(device_id);
    if (!link) return {};
    auto sender = link->media_sender();
    if (!sender) return {};
    return {std::move(sender), static_cast<std::uint8_t>(link->path())};
}

MediaRoute link_media_sender_for_device(std::int64_t device_id) {
    return link_media_sender_for_device(*session_registry(), device_id);
}

}  // namespace velorn::core::link::session
