// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/connect_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/link/status_json.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/hub_in.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link {

namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;

// The hub message {event, payload}: both members required, others ignored.
struct HubInArg {
    core::link::session::HubIn message;
    static std::expected<HubInArg, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_object()) return std::unexpected(lib::type_mismatch_text(v, "struct HubIn"));
        auto event = v.find("event");
        if (event == v.end()) return std::unexpected(std::string("missing field `event`"));
        if (!event->is_string()) return std::unexpected(lib::type_mismatch_text(*event, "a string"));
        auto payload = v.find("payload");
        if (payload == v.end()) return std::unexpected(std::string("missing field `payload`"));
        return HubInArg{{event->get<std::string>(), *payload}};
    }
};

CommandResult unit_or_code(const Result<void>& r) {
    if (!r) return std::unexpected(Error{r.error().code, {}, {}, 0});
    return lib::Reply();
}

boost::asio::awaitable<CommandResult> link_signal_in(CommandContext&, HubInArg msg) {
    auto task = core::link::connect::link_signal_in(core::link::connect::link_registry(), std::move(msg.message));
    auto outcome = co_await std::move(task);
    co_return unit_or_code(outcome);
}

boost::asio::awaitable<CommandResult> link_connect(CommandContext& ctx, std::int64_t device_id) {
    if (!ctx.from_main()) co_return std::unexpected(Error::message("forbidden"));
    auto task = core::link::connect::link_connect_device(core::link::connect::link_registry(), device_id);
    auto outcome = co_await std::move(task);
    co_return unit_or_code(outcome);
}

// Closes the device's session as the user's choice; null also when there is none.
boost::asio::awaitable<CommandResult> link_disconnect(CommandContext& ctx, std::int64_t device_id) {
    if (!ctx.from_main()) co_return std::unexpected(Error::message("forbidden"));
    auto registry = core::link::connect::link_registry();
    if (!registry) co_return std::unexpected(Error{"not_ready", {}, {}, 0});
    if (auto session = registry->session_for(device_id)) {
        auto closing = session->close(core::link::session::CloseCause::local());
        co_await std::move(closing);
    }
    co_return lib::Reply();
}

// Every link this device holds; only the main window sees the peers.
CommandResult link_status(CommandContext& ctx) {
    if (!ctx.from_main()) return std::unexpected(Error::message("forbidden"));
    auto registry = core::link::connect::link_registry();
    return lib::Reply(link_status_json(registry.get(), *core::link::session::session_registry()));
}

}  // namespace

void register_connect_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_signal_in", link_signal_in, arg<HubInArg>("msg"));
    lib::add_async(table, "link_connect", link_connect, arg<std::int64_t>("deviceId"));
    lib::add_async(table, "link_disconnect", link_disconnect, arg<std::int64_t>("deviceId"));
    lib::add_sync(table, "link_status", link_status);
}

}  // namespace velorn::app::link
