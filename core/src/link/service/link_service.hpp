#pragma once
// The process-wide state of the link services: the data folder, the event emitter, the session
// registry and the known LAN peers. Set once by the core link start-up.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/src/ctx/app_env.hpp"
#include "core/src/link/lan/peers.hpp"
#include "core/src/link/service/peers_list_mark.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::service {

struct LinkServiceState {
    std::filesystem::path folder;
    std::shared_ptr<const ctx::Emitter> events;  // drops everything without an application
    std::shared_ptr<session::LinkState> registry;
    lan::LanPeers lan;
};

// The state, or null before the start-up set it.
std::shared_ptr<LinkServiceState> link_service_state();

// Builds and sets the state once (a later call changes nothing) and loads the known LAN peers from
// `folder`. The background loop that polls the service joins here when it is built.
void link_service_start(const std::filesystem::path& folder);

// The device's entry of the LAN allow list; none before the start-up or for an unknown device.
std::optional<lan::LanPeer> lan_peer_lookup(std::int64_t device_id);
// Records or replaces the peer's entry (its proven key, name, platform, now) and saves the file;
// nothing before the start-up or while learning is off.
void lan_peer_touch(const session::PeerRecord& peer, const ctx::Key32& key);
// Removes the device's entry and saves the file when there was one; nothing before the start-up.
void lan_peer_forget(std::int64_t device_id);
// The service ended a session of the device as revoked or for a changed key: its LAN entry and its
// port tunnels go at once (the next device list would take the tunnels only then).
void peer_revoked(std::int64_t device_id);
// The user forgot the device: its LAN entry and its port tunnels go, and the channels this device
// serves it (files, screen, tunnels and the others) end on their sessions, which stay.
void device_forget(std::int64_t device_id);
// The service's device list as fetched (GET /api/kvm/devices, this device `own_id`): LAN peers that
// it no longer names, or names as revoked, leave the allow list (lan_listed_devices), and the port
// tunnels to them go (tunnel_keep_listed); a peer recorded or given a tunnel after `mark` stays.
void peers_keep_listed(const nlohmann::json& reply, std::int64_t own_id, PeersListMark mark);
// Taken before a device-list fetch starts, for its peers_keep_listed.
PeersListMark peers_list_mark();

// Tests only: run by peers_keep_listed just before and just after it applies a list.
struct PeersListTestHooks {
    std::function<void()> before_apply;
    std::function<void()> after_apply;
};
void set_peers_list_test_hooks(PeersListTestHooks hooks);
// The known LAN peers of the started services, shared; none before the start-up.
std::shared_ptr<lan::LanPeers> lan_peers();

}  // namespace velorn::core::link::service
