// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/start/lan_start.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/src/base/log.hpp"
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

boost::asio::awaitable<void> lan_start_task(std::shared_ptr<lan::LanDirectState> state, platform::MdnsStart mdns,
                                            LanStartOptions options) {
    auto wait = options.identity_retry_first;
    for (;;) {
        auto woken = state->service_wake.wait();
        if (state->stopped()) co_return;
        // Each awaited operation named first: g++ 12 mishandles temporaries inside a co_await.
        auto joining = ctx::async_join(ctx::core_spawn_blocking([] { return lan_identity_now(); }));
        auto identity = co_await std::move(joining);
        if (identity && *identity) {
            state->set_identity(std::move(**identity));
            break;
        }
        k_lan_start_log.debug("link lan: bu cihaz henüz bilinmiyor; {} ms sonra yeniden", wait.count());
        // The pause in short steps, ended early by a stop.
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!state->stopped() && !woken.is_ready() && std::chrono::steady_clock::now() < until) {
            tick.expires_after(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                             std::chrono::milliseconds(250)));
            co_await tick.async_wait(boost::asio::use_awaitable);
        }
        wait = std::min(wait * 2, options.identity_retry_max);
    }
    lan::DialAllowed dial_allowed = [] {
        auto registry = connect::link_registry();
        return !registry || !registry->server_reachable.load();
    };
    auto service = lan::lan_service_task(state, std::move(mdns), std::move(dial_allowed), options.service);
    co_await std::move(service);
}

}  // namespace

void link_lan_start(platform::MdnsStart mdns, LanStartOptions options) {
    std::call_once(g_lan_once, [&] {
        auto peers = service::lan_peers();
        if (!peers) peers = std::make_shared<lan::LanPeers>();
        auto state = std::make_shared<lan::LanDirectState>(peers, connect::lan_session_host(connect::link_registry()));
        state->set_status_hook([](const caps_registry::Cap& cap) { caps_registry::set_lan_direct_status(cap); });
        lan::lan_direct_publish(state);
        if (lan::lan_direct_state() != state) return;  // published before: that one runs
        ctx::core_spawn(lan_start_task(state, std::move(mdns), options));
        k_lan_start_log.info("link lan: hizmet başlıyor");
    });
}

void link_lan_stop() {
    if (auto state = lan::lan_direct_state()) state->stop();
}

}  // namespace velorn::core::link::start
