// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/tunnel_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"

namespace velorn::app::link {
namespace {

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
namespace connect = core::link::connect;
namespace tunnel = core::link::tunnel;
using core::link::session::SessionState;

Error tunnel_error(std::string code) { return Error::message(std::move(code)); }

// The device's session state, none while it has no open session.
std::optional<SessionState> tunnel_session_state(std::int64_t device_id) {
    auto registry = connect::link_registry();
    if (!registry) return std::nullopt;
    auto session = registry->session_for(device_id);
    if (!session || session->closing()) return std::nullopt;
    return session->state();
}

// Until the session is ready (or on its fall-back line): false after 2 s without a session or 25 s in all.
awaitable<bool> tunnel_wait_link(std::int64_t device_id) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto state = tunnel_session_state(device_id);
        if (state == SessionState::Ready || state == SessionState::WsFallback) co_return true;
        const auto waited = std::chrono::steady_clock::now() - start;
        if ((!state && waited > std::chrono::seconds(2)) || waited >= std::chrono::seconds(25)) co_return false;
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

CommandResult tunnel_stat_reply(const tunnel::TunnelStat& stat) {
    return lib::Reply(VL_TRY(parse_ordered_json(tunnel::tunnel_stats_to_json(stat))));
}

awaitable<CommandResult> link_tunnel_add(CommandContext& ctx, std::int64_t device_id, std::uint16_t local_port,
                                         std::uint16_t remote_port) {
    if (!ctx.from_main()) co_return fail(tunnel_error("forbidden"));
    // No link is opened for a tunnel that could never carry anything.
    if (remote_port == 0) co_return fail(tunnel_error("bad_port"));
    auto connecting = connect::link_connect_device(connect::link_registry(), device_id);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return fail(tunnel_error(connected.error().code));
    auto waiting = tunnel_wait_link(device_id);
    if (!co_await std::move(waiting)) co_return fail(tunnel_error("peer_offline"));

    auto adding = tunnel::link_tunnel_add(tunnel::tunnel_state(), device_id, "127.0.0.1", local_port, remote_port);
    auto added = co_await std::move(adding);
    if (!added) {
        const auto& error = added.error();
        // A capability or grant refusal answers its code alone.
        if (error.kind == core::link::chan::ChanError::Kind::Cap)
            co_return fail(tunnel_error(error.detail.empty() ? "tunnel_failed" : error.detail));
        co_return fail(tunnel_error(error.to_text()));
    }
    co_return tunnel_stat_reply(*added);
}

CommandResult link_tunnels(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(tunnel_error("forbidden"));
    auto list = nlohmann::ordered_json::array();
    for (const auto& stat : tunnel::link_tunnels_list(*tunnel::tunnel_state()))
        list.push_back(VL_TRY(parse_ordered_json(tunnel::tunnel_stats_to_json(stat))));
    return lib::Reply(list);
}

CommandResult link_tunnel_rm(CommandContext& ctx, std::uint64_t id) {
    if (!ctx.from_main()) return fail(tunnel_error("forbidden"));
    return lib::Reply(lib::ReplyJson(tunnel::link_tunnel_remove(*tunnel::tunnel_state(), id)));
}

}  // namespace

void register_tunnel_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_tunnel_add", link_tunnel_add, arg<std::int64_t>("deviceId"),
                   arg<std::uint16_t>("localPort"), arg<std::uint16_t>("remotePort"));
    lib::add_sync(table, "link_tunnels", link_tunnels);
    lib::add_sync(table, "link_tunnel_rm", link_tunnel_rm, arg<std::uint64_t>("id"));
}

}  // namespace velorn::app::link
