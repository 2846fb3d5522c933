// The availability poll. A cycle: the API client, GET /api/link/availability (stored in the registry,
// `server_reachable` set by whether the service answered), once per process the reconciliation of the
// service's session list, and while the service enables it the automatic connects.
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "core/src/link/connect/availability.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/src/base/json_fields.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/api/request.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/session_registry.hpp"

namespace velorn::core::link::connect {

namespace {

using nlohmann::json;

inline constexpr log::Target k_api_log{"core::link::api"};

constexpr std::array<std::string_view, 6> k_members = {"enabled",    "turn",           "turnReason",
                                                       "tunnelTurn", "tunnelTurnReason", "tunnelRelayKbps"};

std::string expected(const json& v, std::string_view what) {
    return fmt::format("invalid type: {}, expected {}", json_found(v), what);
}

// Reads member `i` of the record from `v`; a problem text on failure.
std::optional<std::string> read_member(Availability& a, std::size_t i, const json& v) {
    switch (i) {
        case 0:
        case 1:
            if (!v.is_boolean()) return expected(v, "a boolean");
            (i == 0 ? a.enabled : a.turn) = v.get<bool>();
            return std::nullopt;
        case 2:
        case 4:
            if (v.is_null()) return std::nullopt;
            if (!v.is_string()) return expected(v, "a string");
            (i == 2 ? a.turn_reason : a.tunnel_turn_reason) = v.get<std::string>();
            return std::nullopt;
        case 3:
            if (v.is_null()) return std::nullopt;
            if (!v.is_boolean()) return expected(v, "a boolean");
            a.tunnel_turn = v.get<bool>();
            return std::nullopt;
        default:
            if (v.is_null()) return std::nullopt;
            if (v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) &&
                v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
                a.tunnel_relay_kbps = static_cast<std::uint32_t>(v.get<std::uint64_t>());
                return std::nullopt;
            }
            if (v.is_number_integer())
                return fmt::format("invalid value: integer `{}`, expected u32", v.dump());
            return expected(v, "u32");
    }
}

// The items of the session list: the answer itself when it is an array, else its `items` array.
const json* session_items(const json& answer) {
    if (answer.is_array()) return &answer;
    if (answer.is_object())
        if (auto it = answer.find("items"); it != answer.end() && it->is_array()) return &*it;
    return nullptr;
}

// Ends at the service the listed sessions this process does not hold, unless their peer is being
// connected or they are a request to this device that may still be answered.
boost::asio::awaitable<void> reconcile(const std::shared_ptr<SessionRegistry>& registry, const ApiAccess& access,
                                       const json& items) {
    for (const auto& item : items) {
        auto info = api::read_session_info(item);
        if (!info) continue;
        if (registry->device_of(info->session_id)) continue;
        if (registry->is_connecting(info->peer_device_id)) continue;
        if (info->state == "pending" && info->role == "b") continue;
        auto ended = co_await api::link_api_end_session(access.client, info->session_id, "restart");
        (void)ended;
    }
}

// Whether this device should dial the listed device now.
bool should_dial(const SessionRegistry& registry, std::int64_t own_id, const json& device) {
    auto id_it = device.find("deviceId");
    const auto id_read = id_it == device.end() ? std::nullopt : json_int64(*id_it);
    if (!id_read) return false;
    const auto id = *id_read;
    if (id == own_id) return false;
    if (auto online = device.find("online"); online == device.end() || *online != json(true)) return false;
    auto link = device.find("link");
    if (link == device.end() || link->is_null()) return false;
    if (id <= own_id) return false;
    auto platform_it = device.find("platform");
    const std::string platform = platform_it != device.end() && platform_it->is_string() ? platform_it->get<std::string>() : "";
    if (peer_is_phone(platform, link->is_object() ? &*link : nullptr)) return false;
    auto key_it = device.find("publicKey");
    auto key = grants::parse_peer_pubkey(key_it != device.end() && key_it->is_string() ? key_it->get<std::string>() : "");
    if (!key) return false;
    // Trusted: the grant pins this key, or this device granted it something, or the LAN allow list
    // knows it with this key.
    const auto& env = registry.env();
    bool trusted = false;
    if (env.pinned_key)
        if (auto pinned = env.pinned_key(id); pinned && *pinned == *key) trusted = true;
    if (!trusted && env.granted_any && env.granted_any(id)) trusted = true;
    if (!trusted && env.lan_peer_key)
        if (auto lan = env.lan_peer_key(id); lan && *lan == *key) trusted = true;
    if (!trusted) return false;
    if (registry.live(id)) return false;
    if (registry.no_auto_connect(id)) return false;
    return true;
}

boost::asio::awaitable<void> auto_connect(const std::shared_ptr<SessionRegistry>& registry, const ApiAccess& access) {
    const auto& env = registry->env();
    const auto mark = env.lan_peers_list_mark ? env.lan_peers_list_mark() : service::PeersListMark{};
    auto listed = co_await api::link_api_request(access.client, "GET", "/api/kvm/devices", std::nullopt);
    if (!listed || !listed->is_array()) co_return;
    if (env.lan_peers_keep_listed) env.lan_peers_keep_listed(*listed, access.device_id, mark);
    for (const auto& device : *listed) {
        if (!device.is_object() || !should_dial(*registry, access.device_id, device)) continue;
        if (registry->count_live() >= k_max_live_sessions) co_return;
        ctx::core_spawn(link_warm_up(registry, device["deviceId"].get<std::int64_t>()));
    }
}

}  // namespace

Result<Availability> read_availability(const json& value) {
    Availability a;
    std::array<bool, 6> seen{};
    if (value.is_array()) {
        if (value.size() != k_members.size())
            return fail(fmt::format("invalid length {}, expected struct Availability with 6 elements", value.size()));
        for (std::size_t i = 0; i < k_members.size(); ++i)
            if (auto problem = read_member(a, i, value[i])) return fail(*problem);
        return a;
    }
    if (!value.is_object()) return fail(expected(value, "struct Availability"));
    for (const auto& [key, v] : value.items()) {
        for (std::size_t i = 0; i < k_members.size(); ++i) {
            if (key != k_members[i]) continue;
            if (auto problem = read_member(a, i, v)) return fail(*problem);
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < 2; ++i)
        if (!seen[i]) return fail(fmt::format("missing field `{}`", k_members[i]));
    return a;
}

bool peer_is_phone(std::string_view platform, const json* link) {
    if (platform.size() >= 7 && platform.starts_with("android")) return true;
    if (!link) return false;
    if (auto p = link->find("platform"); p != link->end() && *p == json("android")) return true;
    auto features = link->find("features");
    if (features == link->end() || !features->is_object()) return false;
    auto rtc = features->find("transport_rtc");
    if (rtc == features->end() || !rtc->is_object()) return false;
    auto state = rtc->value("state", json());
    if (state != json("unsupported") && state != json("needs_permission")) return false;
    auto reason = rtc->find("reason");
    return reason != rtc->end() && reason->is_object() && reason->value("code", json()) == json("android_no_link");
}

boost::asio::awaitable<void> link_availability_cycle(std::shared_ptr<SessionRegistry> registry) {
    auto access = registry->env().api_access ? registry->env().api_access()
                                             : api::LinkApiResult<ApiAccess>(api::link_fail("not_ready"));
    if (!access) {
        registry->server_reachable.store(false);
        co_return;
    }
    auto answer = co_await api::link_api_request(access->client, "GET", "/api/link/availability", std::nullopt);
    if (!answer) {
        registry->server_reachable.store(!link_error_is_transient(answer.error().code));
        co_return;
    }
    auto availability = read_availability(*answer);
    if (!availability) {
        k_api_log.emit(log::Level::warn, "link api: beklenmeyen yanıt: {}", availability.error().code);
        registry->server_reachable.store(false);
        co_return;
    }
    registry->server_reachable.store(true);
    const auto& a = *availability;
    registry->set_availability(TurnAvailability{a.turn, a.turn_reason},
                               TunnelAvailability{a.tunnel_turn_reason ? a.tunnel_turn_reason : a.turn_reason,
                                                  a.tunnel_turn.value_or(a.turn), a.tunnel_relay_kbps.value_or(0)});
    // The session list is read once per process, in the first cycle the service answers. A failed
    // read is tried again in the next good cycle: a service that was briefly down must not leave its
    // stale sessions listed for the life of the process.
    if (!registry->sessions_reconciled.load()) {
        auto listed = co_await api::link_api_request(access->client, "GET", "/api/link/sessions", std::nullopt);
        const json* items = listed ? session_items(*listed) : nullptr;
        if (items && !registry->sessions_reconciled.exchange(true)) co_await reconcile(registry, *access, *items);
    }
    if (a.enabled) co_await auto_connect(registry, *access);
}

boost::asio::awaitable<void> link_availability_task(std::weak_ptr<SessionRegistry> weak) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    std::chrono::milliseconds wait{0};
    if (auto r = weak.lock()) wait = r->env().timings.poll_first;
    for (;;) {
        timer.expires_after(wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto registry = weak.lock();
        if (!registry) co_return;
        wait = registry->env().timings.poll_period;
        co_await link_availability_cycle(registry);
    }
}

}  // namespace velorn::core::link::connect
