#include "app/src/sysdeps/commands.hpp"

#include "app/src/lib/command_register.hpp"
#include "app/src/sysdeps/sysdeps.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::sysdeps {
namespace {

using lib::CommandContext;
using lib::CommandResult;

boost::asio::awaitable<CommandResult> install(CommandContext&) {
    auto done = co_await core::ctx::async_join(
        core::ctx::core_spawn_blocking([] { return sysdeps_install(real_system()); }));
    if (!done) co_return fail("internal", done.error().what);
    if (!*done) co_return std::unexpected(done->error());
    co_return lib::Reply();
}

}  // namespace

void register_sysdeps_commands(lib::CommandTable& t) {
    // Asks the package database: kept off the GTK thread.
    lib::add_blocking(t, "sysdeps_check", [](CommandContext&) -> CommandResult {
        return sysdeps_check(real_system()).to_json();
    });
    lib::add_async(t, "sysdeps_install", install);
}

}  // namespace velorn::app::sysdeps
