#include "app/src/share/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/share/target.hpp"

namespace velorn::app::share {
namespace {

// Checks a target before it is shared; answers it as "scheme://host:port". Nothing is stored.
boost::asio::awaitable<lib::CommandResult> check_target(lib::CommandContext& ctx, std::string target,
                                                        std::optional<std::string> kind_text) {
    if (!ctx.from_main()) co_return fail(Error::message("forbidden"));
    auto kind = p2p_parse_kind(kind_text);
    if (!kind) co_return std::unexpected(kind.error());
    auto checked = co_await p2p_check_target_lan(std::move(target), *kind, system_target_resolver);
    if (!checked) co_return std::unexpected(checked.error());
    co_return lib::Reply(lib::ReplyJson(p2p_target_text(*checked)));
}

}  // namespace

void register_share_commands(lib::CommandTable& table) {
    lib::add_async(table, "p2p_check_target", check_target, lib::arg<std::string>("target"),
                   lib::arg<std::optional<std::string>>("kind"));
}

}  // namespace velorn::app::share
