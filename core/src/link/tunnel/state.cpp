#include "core/src/link/tunnel/port_tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/src/link/tunnel/entry.hpp"

namespace velorn::core::link::tunnel {

void TunnelState::set_access(std::shared_ptr<TunnelAccess> access) {
    std::lock_guard lock(m_env_mutex);
    m_access = std::move(access);
}

std::shared_ptr<TunnelAccess> TunnelState::access() const {
    std::lock_guard lock(m_env_mutex);
    return m_access;
}

void TunnelState::set_owner_check(OwnerCheck check) {
    std::lock_guard lock(m_env_mutex);
    m_owner_check = std::move(check);
}

OwnerCheck TunnelState::owner_check() const {
    std::lock_guard lock(m_env_mutex);
    return m_owner_check;
}

void TunnelState::set_service_check(ServiceCheck check) {
    std::lock_guard lock(m_env_mutex);
    m_service_check = std::move(check);
}

ServiceCheck TunnelState::service_check() const {
    std::lock_guard lock(m_env_mutex);
    return m_service_check;
}

void TunnelState::set_availability(AvailabilityLookup lookup) {
    std::lock_guard lock(m_env_mutex);
    m_availability = std::move(lookup);
}

std::optional<TunnelAvailability> TunnelState::availability(std::int64_t device_id) const {
    AvailabilityLookup lookup;
    {
        std::lock_guard lock(m_env_mutex);
        lookup = m_availability;
    }
    if (!lookup) return std::nullopt;
    return lookup(device_id);
}

std::shared_ptr<StreamMux> TunnelState::dial_get(std::int64_t device_id, std::uint16_t port) const {
    std::lock_guard lock(m_dial_mutex);
    auto it = m_dial.find({device_id, port});
    return it == m_dial.end() ? nullptr : it->second;
}

std::shared_ptr<StreamMux> TunnelState::dial_keep(std::int64_t device_id, std::uint16_t port,
                                                  std::shared_ptr<StreamMux> mux,
                                                  std::optional<std::uint64_t> sign_out_epoch) {
    std::lock_guard lock(m_dial_mutex);
    if (sign_out_epoch && *sign_out_epoch != m_sign_outs.load()) return nullptr;
    auto& slot = m_dial[{device_id, port}];
    if (!slot || slot->closed.load() || !stream_mux_has_sender(*slot)) slot = std::move(mux);
    return slot;
}

std::vector<std::shared_ptr<StreamMux>> TunnelState::dial_take_device(
    std::int64_t device_id, const std::function<bool(const StreamMux&)>& which) {
    std::vector<std::shared_ptr<StreamMux>> taken;
    std::lock_guard lock(m_dial_mutex);
    for (auto it = m_dial.begin(); it != m_dial.end();) {
        if (it->first.first == device_id && (!which || which(*it->second))) {
            taken.push_back(std::move(it->second));
            it = m_dial.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::vector<std::shared_ptr<StreamMux>> TunnelState::dial_take_all() {
    std::vector<std::shared_ptr<StreamMux>> taken;
    std::lock_guard lock(m_dial_mutex);
    for (auto& [key, mux] : m_dial) taken.push_back(std::move(mux));
    m_dial.clear();
    return taken;
}

std::shared_ptr<StreamMux> TunnelState::served_open(const session::PeerRecord& peer, const session::PeerKey& key,
                                                    std::uint16_t port) {
    std::lock_guard lock(m_served_mutex);
    auto& pool = m_served_pools[{peer.device_id, port}];
    if (!pool) pool = std::make_shared<GrantPool>();
    auto mux = stream_mux_new(0, pool);
    m_served.push_back(ServedEntry{mux, peer, port, key});
    return mux;
}

void TunnelState::served_prune(std::int64_t device_id, std::uint16_t port) {
    std::lock_guard lock(m_served_mutex);
    std::erase_if(m_served, [&](const ServedEntry& e) {
        return e.peer.device_id == device_id && e.port == port && e.mux->closed.load();
    });
    const bool left = std::any_of(m_served.begin(), m_served.end(), [&](const ServedEntry& e) {
        return e.peer.device_id == device_id && e.port == port;
    });
    if (!left) m_served_pools.erase({device_id, port});
}

std::size_t TunnelState::served_pool_count() const {
    std::lock_guard lock(m_served_mutex);
    return m_served_pools.size();
}

std::vector<ServedEntry> TunnelState::served() const {
    std::lock_guard lock(m_served_mutex);
    return m_served;
}

void TunnelState::sign_out_begin() {
    std::scoped_lock lock(m_tunnel_mutex, m_dial_mutex);
    m_sign_outs.fetch_add(1);
}

std::uint64_t TunnelState::tunnel_insert(std::shared_ptr<TunnelEntry> entry, std::optional<std::uint64_t> sign_out_epoch) {
    std::lock_guard lock(m_tunnel_mutex);
    if (sign_out_epoch && *sign_out_epoch != m_sign_outs.load()) return 0;
    const auto id = m_next_tunnel++;
    entry->id = id;
    m_tunnels.emplace(id, std::move(entry));
    return id;
}

std::uint64_t TunnelState::tunnel_mark() const {
    std::lock_guard lock(m_tunnel_mutex);
    return m_next_tunnel;
}

std::shared_ptr<TunnelEntry> TunnelState::tunnel_take(std::uint64_t id) {
    std::lock_guard lock(m_tunnel_mutex);
    auto it = m_tunnels.find(id);
    if (it == m_tunnels.end()) return nullptr;
    auto entry = std::move(it->second);
    m_tunnels.erase(it);
    return entry;
}

std::vector<std::shared_ptr<TunnelEntry>> TunnelState::tunnels() const {
    std::lock_guard lock(m_tunnel_mutex);
    std::vector<std::shared_ptr<TunnelEntry>> out;
    for (const auto& [id, e] : m_tunnels) out.push_back(e);
    return out;
}

std::shared_ptr<TunnelState> tunnel_state() {
    static const std::shared_ptr<TunnelState> state = std::make_shared<TunnelState>(session::session_registry());
    return state;
}

std::string tunnel_stats_to_json(const TunnelStat& s) {
    std::string bind;
    for (char c : s.bind) {
        // Bind addresses are IP texts; anything else is escaped as JSON requires.
        if (c == '"' || c == '\\') {
            bind += '\\';
            bind += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            bind += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            bind += c;
        }
    }
    return fmt::format(
        R"({{"id":{},"deviceId":{},"bind":"{}","localPort":{},"remotePort":{},"conns":{},"bytesUp":{},"bytesDown":{}}})",
        s.id, s.device_id, bind, s.local_port, s.remote_port, s.conns, s.bytes_up, s.bytes_down);
}

}  // namespace velorn::core::link::tunnel
