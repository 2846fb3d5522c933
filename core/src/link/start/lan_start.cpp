// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/start/lan_start.hpp"

#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/base/rerun_gate.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/connect/lan_session.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/service/link_service.hpp"

namespace velorn::core::link::start {
namespace {

constexpr log::Target k_lan_start_log{"velorn_core::link::lan_direct"};

std::once_flag g_lan_once;

// This device as the LAN service knows it: none while the device id or the key store is not there.
std::optional<lan::LanIdentity> lan_identity_now() {
    auto registry = connect::link_registry();
    if (!registry || !registry->env().api_access || !registry->env().identity) return std::nullopt;
    auto access = registry->env().api_access();
    if (!access) return std::nullopt;
    auto identity = registry->env().identity(access->device_id);
    if (!identity) return std::nullopt;
    const auto& local = identity->first;
    return lan::LanIdentity{local.device_name, local.platform, local.code, local.device_id, local.static_private};
}

// One identity look-up runs at a time: the start's, or a sign-in's. A sign-in during a look-up has it
// look once more, as the credentials it read may be the earlier ones.
RerunGate g_look;

// Waits with back-off (a sign-in wakes it early) until this device's identity is known and adopts it;
// false when the service stopped first.
boost::asio::awaitable<bool> adopt_identity_when_known(std::shared_ptr<lan::LanDirectState> state, LanStartOptions options) {
    auto wait = options.identity_retry_first;
    for (;;) {
        auto woken = state->service_wake.wait();
        if (state->stopped()) {
            g_look.end(true);
            co_return false;
        }
        if (state->signed_out()) {
            co_await ctx::async_join(woken);
            continue;
        }
        auto looking = ctx::core_spawn_blocking([] { return lan_identity_now(); });
        auto identity = co_await ctx::async_join(looking);
        if (identity && *identity && state->adopt_identity(std::move(**identity))) {
            if (g_look.end()) co_return true;
            wait = options.identity_retry_first;
            continue;
        }
        co_await ctx::wait_until(woken, std::chrono::steady_clock::now() + wait);
        wait = std::min(wait * 2, options.identity_retry_max);
    }
}

boost::asio::awaitable<void> lan_start_task(std::shared_ptr<lan::LanDirectState> state, platform::MdnsStart mdns,
                                            LanStartOptions options) {
    if (!co_await adopt_identity_when_known(state, options)) co_return;
    lan::DialAllowed dial_allowed = [] {
        auto registry = connect::link_registry();
        return !registry || !registry->server_reachable.load();
    };
    co_await lan::lan_service_task(state, std::move(mdns), std::move(dial_allowed), options.service);
}

}  // namespace

void link_lan_start(platform::MdnsStart mdns, LanStartOptions options) {
    std::call_once(g_lan_once, [&] {
        auto peers = service::lan_peers();
        if (!peers) peers = std::make_shared<lan::LanPeers>();
        auto state = std::make_shared<lan::LanDirectState>(peers, connect::lan_session_host(connect::link_registry()));
        state->set_status_hook([](const caps_registry::Cap& cap) { caps_registry::set_lan_direct_status(cap); });
        if (options.signed_out) {
            state->sign_out();
            k_lan_start_log.info("link lan: oturum kapalı, oturum açılana dek kapalı");
        }
        lan::lan_direct_publish(state);
        if (lan::lan_direct_state() != state) return;  // published before: that one runs
        // The listener, its handshakes and the sessions they open run on the links' I/O runtime.
        (void)g_look.begin();
        ctx::spawn_on(ctx::link_runtime_handle(), lan_start_task(state, std::move(mdns), options));
        k_lan_start_log.info("link lan: hizmet başlıyor");
    });
}

void link_lan_sign_out() {
    if (auto state = lan::lan_direct_state())
        state->sign_out();
    else if (auto peers = service::lan_peers())
        (void)peers->sign_out();
}

void link_lan_sign_in(LanStartOptions options) {
    auto state = lan::lan_direct_state();
    if (!state) {
        if (auto peers = service::lan_peers()) peers->sign_in();
        return;
    }
    state->sign_in();
    if (g_look.begin())
        ctx::spawn_on(ctx::link_runtime_handle(), adopt_identity_when_known(state, options));
}

void link_lan_stop() {
    if (auto state = lan::lan_direct_state()) state->stop();
}

}  // namespace velorn::core::link::start
