#include "core/src/link/caps_registry/device_list.hpp"

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::core::link::caps_registry {
namespace {

void announce(const std::vector<std::int64_t>& changed) {
    auto listener = caps_peer_listener();
    const ctx::Emitter emit = [](std::string_view event, const nlohmann::ordered_json& payload) { ctx::core_emit(event, payload); };
    for (std::int64_t id : changed) {
        emit_link_caps(emit, id);
        if (listener) listener->peer_changed(id);
    }
}

// Stores the list in the started registry and announces what changed since the previous list.
void cache_and_announce(std::vector<DeviceEntry> list) {
    auto state = caps_registry_state();
    if (!state) return;
    auto previous = state->replace_devices(DeviceCache{state->clock().now(), list});
    if (previous) announce(caps_changed_peers(previous->devices, list));
}

// The service's copy of this device's record is out of date: an access flag is set, or its record
// differs from what was published last; or the last attempt found no key.
void self_check(const std::vector<DeviceEntry>& list) {
    auto state = caps_registry_state();
    if (!state) return;
    auto self = std::find_if(list.begin(), list.end(), [](const DeviceEntry& e) { return e.is_this; });
    if (self == list.end()) return;
    auto published = state->published();
    bool republish = false;
    if (published) {
        const auto caps = self->item.find("caps");
        if (caps != self->item.end() && caps->is_object())
            for (const char* flag : k_access_flags) {
                auto f = caps->find(flag);
                if (f != caps->end() && f->is_boolean() && f->get<bool>()) republish = true;
            }
        const auto link = self->item.find("link");
        if (link == self->item.end() || *link != *published) republish = true;
    } else {
        republish = state->status().error == std::optional<std::string>("no_key");
    }
    if (republish) caps_request_publish(RepublishRequest{});
}

}  // namespace

boost::asio::awaitable<CapsApiResult<std::vector<DeviceEntry>>> caps_device_list_step(const CapsApiClient& client) {
    const auto mark = service::peers_list_mark();
    auto call = caps_api_call(client, "GET", "/api/kvm/devices", std::nullopt);
    auto reply = co_await std::move(call);
    if (!reply) co_return std::unexpected(reply.error());
    auto list = caps_device_list_from_json(*reply, client.device_id);
    if (!list) co_return std::unexpected(CapsApiError{"server_error", std::nullopt});
    // A device the service no longer lists (or lists as revoked) leaves the LAN allow list and its
    // tunnels go.
    ctx::core_spawn_blocking(
        [listed = *reply, own = client.device_id, mark] { service::peers_keep_listed(listed, own, mark); });
    cache_and_announce(*list);
    co_return std::move(*list);
}

boost::asio::awaitable<std::expected<std::vector<DeviceEntry>, std::string>> link_devices_fetch(bool refresh) {
    auto fetch = link_devices_fetch(refresh, caps_api_client());
    co_return co_await std::move(fetch);
}

boost::asio::awaitable<std::expected<std::vector<DeviceEntry>, std::string>> link_devices_fetch(
    bool refresh, CapsApiResult<CapsApiClient> client) {
    auto state = caps_registry_state();
    std::optional<DeviceCache> cached = state ? state->devices() : std::nullopt;
    if (!refresh && cached) {
        const auto age = state->clock().now() - cached->fetched;
        if (age < k_device_cache_age) co_return cached->devices;  // a time ahead of now counts as age 0
    }
    if (!client) {
        if (cached) co_return cached->devices;
        co_return std::unexpected(client.error().code);
    }
    auto list = co_await caps_device_list_step(*client);
    if (!list) {
        if (cached) co_return cached->devices;
        co_return std::unexpected(list.error().code);
    }
    self_check(*list);
    co_return std::move(*list);
}

}  // namespace velorn::core::link::caps_registry
