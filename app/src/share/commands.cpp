#include "app/src/share/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/share/exit.hpp"
#include "app/src/share/host_state.hpp"
#include "app/src/share/target.hpp"
#include "app/src/share/view_state.hpp"
#include "core/src/share/signal_records.hpp"

namespace velorn::app::share {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using boost::asio::awaitable;

Error forbidden() { return Error::message("forbidden"); }
// Signed out: shares and views belong to a signed-in user.
Error not_ready() { return Error::message("not_ready"); }
// A later stop or start of the same code came first.
Error cancelled() { return Error::message("cancelled"); }

// Checks a target before it is shared; answers it as "scheme://host:port". Nothing is stored.
awaitable<CommandResult> check_target(CommandContext& ctx, std::string target, std::optional<std::string> kind_text) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto kind = p2p_parse_kind(kind_text);
    if (!kind) co_return std::unexpected(kind.error());
    auto checked = co_await p2p_check_target_lan(std::move(target), *kind, share_target_resolver(ctx.app()));
    if (!checked) co_return std::unexpected(checked.error());
    co_return lib::Reply(lib::ReplyJson(p2p_target_text(*checked)));
}

// Starts sharing the checked target under `code`; a share under the same code is replaced (its
// viewers closed first). A failed check leaves a running share as it was. Refused while signed out;
// a share whose user signed out during its check ends at once.
awaitable<CommandResult> host_start(CommandContext& ctx, std::string code, std::string target,
                                    nlohmann::json ice_servers_in, std::uint32_t max_viewers, bool relay_only,
                                    std::optional<std::string> kind_text) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const ShareCommandPlace place(ctx.app());
    if (!place) co_return fail(not_ready());
    const auto session = share_session(ctx.app());
    if (!session) co_return fail(not_ready());
    const ShareTurnStart turn(ctx.app(), code, false);
    auto kind = p2p_parse_kind(kind_text);
    if (!kind) co_return std::unexpected(kind.error());
    auto ice = core::share::p2p_ice_servers(ice_servers_in);
    if (!ice) co_return std::unexpected(ice.error());
    auto checked = co_await p2p_check_target_lan(std::move(target), *kind, share_target_resolver(ctx.app()));
    if (!checked) co_return std::unexpected(checked.error());
    // Stopped, or started again, while the target was checked: the later ask stands.
    if (turn.state() != ShareTurn::current) co_return fail(cancelled());
    auto service = share_host_service(ctx.app());
    if (!service) co_return fail(Error::message("WebRTC kullanılamıyor"));
    core::share::ShareSettings settings;
    settings.code = std::move(code);
    settings.scheme = checked->scheme;
    settings.host = checked->host;
    settings.address = checked->address;
    settings.port = checked->port;
    settings.kind = std::string(p2p_kind_name(*kind));
    settings.ice_servers = std::move(*ice);
    settings.max_viewers = max_viewers;
    settings.relay_only = relay_only;
    std::string started = settings.code;
    co_await service->start(std::move(settings));
    if (!share_session_current(ctx.app(), *session)) {
        co_await service->stop(std::move(started));
        co_return fail(not_ready());
    }
    if (turn.state() == ShareTurn::stopped) {  // a stop that came just before
        co_await service->stop(std::move(started));
        co_return fail(cancelled());
    }
    co_return lib::Reply(lib::ReplyJson(p2p_target_text(*checked)));
}

awaitable<CommandResult> host_stop(CommandContext& ctx, std::string code) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const ShareCommandPlace place(ctx.app());
    if (!place) co_return fail(not_ready());
    (void)share_turn_take(ctx.app(), code, true);
    if (auto service = share_host_service(ctx.app())) co_await service->stop(std::move(code));
    co_return lib::Reply();
}

awaitable<CommandResult> peer_gone(CommandContext& ctx, std::string code, std::string connection_id) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const ShareCommandPlace place(ctx.app());
    if (!place) co_return fail(not_ready());
    if (auto service = share_host_service(ctx.app())) co_await service->peer_gone(std::move(code), std::move(connection_id));
    co_return lib::Reply();
}

// The viewers of a share with their connection state and route; [] from another window.
awaitable<CommandResult> host_peers(CommandContext& ctx, std::string code) {
    lib::ReplyJson list = lib::ReplyJson::array();
    const ShareCommandPlace place(ctx.app());
    auto service = ctx.from_main() && place ? share_host_service(ctx.app()) : nullptr;
    if (!service) co_return lib::Reply(list);
    auto peers = co_await service->peers(std::move(code));
    for (auto& peer : peers) {
        lib::ReplyJson entry;
        entry["connection_id"] = peer.connection_id;
        entry["user"] = peer.user;
        entry["state"] = peer.state;
        entry["kind"] = peer.kind ? lib::ReplyJson(*peer.kind) : lib::ReplyJson(nullptr);
        list.push_back(std::move(entry));
    }
    co_return lib::Reply(list);
}

// A signalling message relayed by the front end: a viewer's for a share of this device (it names its
// sender), else the sharer's for a view of this device.
awaitable<CommandResult> signal_in(CommandContext& ctx, std::string code, std::optional<std::string> from,
                                   std::optional<std::string> from_user, nlohmann::json payload) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const ShareCommandPlace place(ctx.app());
    if (!place) co_return fail(not_ready());
    auto service = share_host_service(ctx.app());
    if (service && from && service->has_share(code)) {
        auto handled = co_await service->signal(std::move(code), std::move(from), std::move(from_user), std::move(payload));
        if (!handled) co_return std::unexpected(handled.error());
        co_return lib::Reply();
    }
    auto views = share_view_service(ctx.app());
    if (!views) co_return lib::Reply();
    auto handled = co_await views->signal(std::move(code), std::move(payload), std::move(from));
    if (!handled) co_return std::unexpected(handled.error());
    co_return lib::Reply();
}

// Opens a view of another device's share: {port, proto}. Refused while signed out; a view whose
// user signed out while it started ends at once.
awaitable<CommandResult> view_start(CommandContext& ctx, std::string code, std::string title, std::string owner,
                                    nlohmann::json ice_servers_in, bool relay_only, std::optional<std::string> kind_text,
                                    std::optional<std::uint16_t> local_port) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const ShareCommandPlace place(ctx.app());
    if (!place) co_return fail(not_ready());
    const auto session = share_session(ctx.app());
    if (!session) co_return fail(not_ready());
    const ShareTurnStart turn(ctx.app(), code, true);
    auto kind = p2p_parse_kind(kind_text);
    if (!kind) co_return std::unexpected(kind.error());
    auto ice = core::share::p2p_ice_servers(ice_servers_in);
    if (!ice) co_return std::unexpected(ice.error());
    auto views = share_view_service(ctx.app());
    if (!views) co_return fail(Error::message("WebRTC kullanılamıyor"));
    core::share::ViewStart start;
    start.code = std::move(code);
    start.title = std::move(title);
    start.owner = std::move(owner);
    start.ice_servers = std::move(*ice);
    start.relay_only = relay_only;
    start.kind = *kind == P2pKind::Tcp   ? core::share::ViewKind::Tcp
                 : *kind == P2pKind::Udp ? core::share::ViewKind::Udp
                                         : core::share::ViewKind::Http;
    start.local_port = local_port.value_or(0);
    // Stopped or started again meanwhile, or signed out: this start ends its own view, never a newer one.
    start.current = [&ctx, &turn, signed_in = *session] {
        return turn.state() == ShareTurn::current && share_session_current(ctx.app(), signed_in);
    };
    std::string opened = start.code;
    std::optional<std::string> view_session = std::string();
    start.opened_session = &*view_session;
    auto started = co_await views->start(std::move(start));
    if (!started) {
        if (!share_session_current(ctx.app(), *session)) co_return fail(not_ready());
        co_return std::unexpected(started.error());
    }
    // A sign-out or stop that came after the last look: it ends this view, by its session.
    if (!share_session_current(ctx.app(), *session)) {
        std::string reason(lib::ui_text("Oturum kapatıldı", "Signed out"));
        co_await views->close(std::move(opened), std::move(reason), std::move(view_session));
        co_return fail(not_ready());
    }
    if (turn.state() == ShareTurn::stopped) {
        std::string reason;
        co_await views->close(std::move(opened), std::move(reason), std::move(view_session));
        co_return fail(cancelled());
    }
    co_return lib::Reply(lib::ReplyJson(std::move(*started)));
}

awaitable<CommandResult> view_stop(CommandContext& ctx, std::string code, std::optional<std::string> reason) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const ShareCommandPlace place(ctx.app());
    if (!place) co_return fail(not_ready());
    (void)share_turn_take(ctx.app(), code, true, true);
    if (auto views = share_view_service(ctx.app())) {
        std::string text = reason.value_or("Bağlantı kesildi");
        std::optional<std::string> any_session;
        co_await views->close(std::move(code), std::move(text), std::move(any_session));
    }
    co_return lib::Reply();
}

}  // namespace

void register_share_commands(lib::CommandTable& table) {
    using lib::arg;
    lib::add_async(table, "p2p_check_target", check_target, arg<std::string>("target"),
                   arg<std::optional<std::string>>("kind"));
    lib::add_async(table, "p2p_host_start", host_start, arg<std::string>("code"), arg<std::string>("target"),
                   arg<nlohmann::json>("iceServersIn"), arg<std::uint32_t>("maxViewers"), arg<bool>("relayOnly"),
                   arg<std::optional<std::string>>("kind"));
    lib::add_async(table, "p2p_host_stop", host_stop, arg<std::string>("code"));
    lib::add_async(table, "p2p_peer_gone", peer_gone, arg<std::string>("code"), arg<std::string>("connectionId"));
    lib::add_async(table, "p2p_host_peers", host_peers, arg<std::string>("code"));
    lib::add_async(table, "p2p_view_start", view_start, arg<std::string>("code"), arg<std::string>("title"),
                   arg<std::string>("owner"), arg<nlohmann::json>("iceServersIn"), arg<bool>("relayOnly"),
                   arg<std::optional<std::string>>("kind"), arg<std::optional<std::uint16_t>>("localPort"));
    lib::add_async(table, "p2p_view_stop", view_stop, arg<std::string>("code"), arg<std::optional<std::string>>("reason"));
    lib::add_async(table, "p2p_signal_in", signal_in, arg<std::string>("code"), arg<std::optional<std::string>>("from"),
                   arg<std::optional<std::string>>("fromUser"), arg<nlohmann::json>("payload"));
}

}  // namespace velorn::app::share
