// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/connect/connect_env.hpp"
#include "core/src/link/connect/connect_timings_default.hpp"

#include <charconv>
#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/lan/direct.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::core::link::connect {

namespace {

constexpr log::Target k_lan_log{"velorn_core::link::lan_direct"};

}  // namespace

Connection connection_of(const api::SessionCreated& c) {
    return Connection{c.ice_servers,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(c.ttl_seconds, 0)),
                      c.turn,
                      c.turn_reason,
                      c.ticket,
                      c.relay_url,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(c.expires_in, 0))};
}

Connection connection_of(const api::SessionAccepted& a) {
    return Connection{a.ice_servers, a.ttl_seconds, a.turn, a.turn_reason, a.ticket, a.relay_url, a.expires_in};
}

namespace {

bool header_text(const std::optional<std::string>& v) {
    if (!v || v->empty()) return false;
    for (unsigned char c : *v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace

// The link's own client sends the session token and the device's credentials together, and is not
// built without all three.
api::LinkApiResult<ApiAccess> api_access_of(const ctx::ServiceAccess& access, std::shared_ptr<net::HttpClient> http) {
    if (!header_text(access.session_token) || !header_text(access.device_id) || !header_text(access.device_key))
        return api::link_fail("not_ready");
    std::int64_t id = 0;
    const auto& text = *access.device_id;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return api::link_fail("not_ready");
    auto client = api::link_api_client(access, std::move(http));
    if (!client) return std::unexpected(client.error());
    client->auth_headers.emplace_back("X-Sync-Device", *access.device_id);
    client->auth_headers.emplace_back("X-Sync-Key", *access.device_key);
    return ApiAccess{std::move(*client), id};
}

boost::asio::awaitable<IdentityResult> identity_off_runtime(const ConnectEnv& env, std::int64_t device_id) {
    if (!env.identity) co_return fail("no_env");
    auto identity = env.identity;
    auto job = ctx::core_spawn_blocking([identity, device_id]() -> IdentityResult { return identity(device_id); });
    auto joined = co_await ctx::async_join(std::move(job));
    if (!joined) co_return fail("keystore_unavailable", joined.error().what);
    co_return std::move(*joined);
}

namespace {

std::mutex g_starter_mutex;
SessionStarter g_starter;  // guarded by g_starter_mutex
ConnectTimings g_timings;  // guarded by g_starter_mutex

}  // namespace

void set_default_session_starter(SessionStarter starter) {
    std::lock_guard lock(g_starter_mutex);
    if (!g_starter) g_starter = std::move(starter);
}

void set_default_connect_timings(ConnectTimings timings) {
    std::lock_guard lock(g_starter_mutex);
    g_timings = timings;
}

ConnectEnv connect_env_default() {
    ConnectEnv env;
    {
        std::lock_guard lock(g_starter_mutex);
        env.start_session = g_starter;
        env.timings = g_timings;
    }
    env.api_access = []() -> api::LinkApiResult<ApiAccess> {
        auto access = ctx::core_service_access();
        if (!access) return api::link_fail("not_ready");
        auto http = net::service_http_client();
        if (!http) return api::link_fail("not_ready");
        return api_access_of(*access, std::move(*http));
    };
    env.identity = [](std::int64_t id) { return session::link_identity_keypair(id); };
    env.peer_check = [](const api::SessionInfo& info, std::int64_t id, const std::optional<std::string>& fp) {
        return session::peer_key_check(info, id, fp);
    };
    env.pinned_key = [](std::int64_t id) { return grants::grant_peer_key(grants::grants_store().get(), id); };
    env.granted_any = [](std::int64_t id) {
        auto grant = grants::grant_for_peer(grants::grants_store().get(), id);
        return grant && !grant->features.empty();
    };
    env.lan_peer_key = [](std::int64_t id) -> std::optional<ctx::Key32> {
        if (auto peer = service::lan_peer_lookup(id)) return peer->key;
        return std::nullopt;
    };
    env.peer_revoked = [](std::int64_t id) {
        ctx::core_spawn_blocking([id] { service::peer_revoked(id); });
    };
    env.lan_peers_list_mark = [] { return service::peers_list_mark(); };
    env.lan_peers_keep_listed = [](const nlohmann::json& reply, std::int64_t own_id, service::PeersListMark mark) {
        ctx::core_spawn_blocking([reply, own_id, mark] { service::peers_keep_listed(reply, own_id, mark); });
    };
    env.lan_direct_connect = [](std::int64_t id) -> boost::asio::awaitable<bool> {
        auto connected = co_await lan::lan_try_accept(id);
        // The caller hears only "server_unreachable": why the LAN road failed shows here.
        if (!connected) k_lan_log.info("link lan {}: bağlanılamadı: {}", id, connected.error().to_text());
        co_return connected.has_value();
    };
    if (auto state = service::link_service_state()) env.link_handles = state->registry;
    return env;
}

}  // namespace velorn::core::link::connect
