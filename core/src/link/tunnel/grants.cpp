#include "core/src/link/tunnel/grants.hpp"

#include <algorithm>
#include <atomic>

#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/grants/store.hpp"

namespace velorn::core::link::tunnel {
namespace {

class GrantsTunnelAccess final : public TunnelAccess {
  public:
    bool port_allowed(const session::PeerRecord& peer, const session::PeerKey& key, std::uint16_t port) override {
        auto store = grants::grants_store();
        // The consent gate's own question first: the grant pinned to the key the peer proved.
        if (grants::grant_allows(store.get(), peer.device_id, key, grants::GrantFeature::Tunnel) !=
            grants::GrantCheck::Allowed)
            return false;
        auto grant = grants::grant_for_peer(store.get(), peer.device_id);
        if (!grant || !grant->features.has(grants::GrantFeature::Tunnel)) return false;
        return std::find(grant->tunnel_ports.begin(), grant->tunnel_ports.end(), port) != grant->tunnel_ports.end();
    }
    std::vector<std::uint16_t> granted_ports(std::int64_t device_id) override {
        return grants::tunnel_ports_to_me(grants::grants_store().get(), grants::device_directory(), device_id);
    }
};

}  // namespace

std::shared_ptr<TunnelAccess> grants_tunnel_access() { return std::make_shared<GrantsTunnelAccess>(); }

void tunnel_services_start(std::shared_ptr<TunnelState> state) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    state->set_access(grants_tunnel_access());
    // The capability registry registered the service already (so the consent gate wraps it).
    if (!session::link_context()->service(static_cast<std::uint8_t>(session::ChanKind::Tunnel)))
        session::link_context()->register_service(std::make_shared<TunnelChannelService>(state));
    session::link_add_session_listener(
        std::make_shared<const session::SessionListener>(
            [state](const session::SessionStatus& status) { tunnel_on_session_change(*state, status); }))
        .keep();
    grants::add_grants_change_listener(
        std::make_shared<const grants::GrantsChangeListener>(
            [state](std::int64_t device_id) { tunnel_revoke_ungranted(*state, device_id); }))
        .keep();
    session::link_set_refresh_hook(std::make_shared<const session::RefreshHook>(
        [](std::int64_t device_id) { return tunnel_take_counters(device_id); }));
}

}  // namespace velorn::core::link::tunnel
