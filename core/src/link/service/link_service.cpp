#include "core/src/link/service/link_service.hpp"

#include <mutex>

#include "core/src/link/consent/revoke.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"

namespace velorn::core::link::service {
namespace {

std::mutex g_mutex;
std::shared_ptr<LinkServiceState> g_state;  // guarded by g_mutex
PeersListTestHooks g_hooks;                 // guarded by g_mutex

PeersListTestHooks test_hooks() {
    std::lock_guard lock(g_mutex);
    return g_hooks;
}

}  // namespace

std::shared_ptr<LinkServiceState> link_service_state() {
    std::lock_guard lock(g_mutex);
    return g_state;
}

void link_service_start(const std::filesystem::path& folder) {
    auto state = std::make_shared<LinkServiceState>();
    state->folder = folder;
    auto host = ctx::core_host();
    state->events = host ? host->env_emitter() : nullptr;
    if (!state->events)
        state->events = std::make_shared<const ctx::Emitter>([](std::string_view, const nlohmann::ordered_json&) {});
    state->registry = session::session_registry();
    {
        std::lock_guard lock(g_mutex);
        if (g_state) return;
        g_state = state;
    }
    state->lan.load(folder);
}

std::optional<lan::LanPeer> lan_peer_lookup(std::int64_t device_id) {
    auto state = link_service_state();
    if (!state) return std::nullopt;
    return state->lan.lookup(device_id);
}

void lan_peer_touch(const session::PeerRecord& peer, const ctx::Key32& key) {
    if (auto state = link_service_state()) (void)state->lan.touch(peer.device_id, key, peer.name, peer.platform);
}

void lan_peer_forget(std::int64_t device_id) {
    if (auto state = link_service_state()) (void)state->lan.forget(device_id);
}

void peer_revoked(std::int64_t device_id) {
    lan_peer_forget(device_id);
    tunnel::tunnel_forget_device(*tunnel::tunnel_state(), device_id);
}

void device_forget(std::int64_t device_id) {
    peer_revoked(device_id);
    tunnel::tunnel_end_served(*tunnel::tunnel_state(), device_id);
    (void)consent::consent_end_device(device_id);
}

void peers_keep_listed(const nlohmann::json& reply, std::int64_t own_id, PeersListMark mark) {
    auto listed = lan::lan_listed_devices(reply, own_id);
    if (!listed) return;
    const auto hooks = test_hooks();
    if (hooks.before_apply) hooks.before_apply();
    if (auto state = link_service_state()) (void)state->lan.retain(*listed, mark.lan);
    tunnel::tunnel_keep_listed(*tunnel::tunnel_state(), *listed, mark.tunnels);
    if (hooks.after_apply) hooks.after_apply();
}

PeersListMark peers_list_mark() {
    PeersListMark mark;
    mark.tunnels = tunnel::tunnel_state()->tunnel_mark();
    if (auto state = link_service_state()) mark.lan = state->lan.mark();
    return mark;
}

void set_peers_list_test_hooks(PeersListTestHooks hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = std::move(hooks);
}

std::shared_ptr<lan::LanPeers> lan_peers() {
    auto state = link_service_state();
    if (!state) return nullptr;
    return std::shared_ptr<lan::LanPeers>(state, &state->lan);
}

}  // namespace velorn::core::link::service
