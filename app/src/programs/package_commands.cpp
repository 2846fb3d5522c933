// Downloading a package the catalogue offers.

#include "app/src/lib/command_register.hpp"
#include "app/src/programs/commands.hpp"
#include "app/src/programs/package_download.hpp"

namespace velorn::app::programs {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;

// The job is made outside a coroutine: g++ 12 miscompiles captures of lambdas made inside them.
boost::asio::awaitable<CommandResult> download(CommandContext& ctx, std::string id, std::string version,
                                               std::string platform, std::string signed_record,
                                               std::string signature) {
    DownloadArgs a{std::move(id), std::move(version), std::move(platform), std::move(signed_record),
                   std::move(signature)};
    return lib::run_blocking([&app = ctx.app(), a = std::move(a)]() -> CommandResult {
        auto r = program_download_run(app, a);
        if (!r) return std::unexpected(r.error());
        return lib::ReplyJson(std::move(*r));
    });
}

}  // namespace

void register_package_commands(lib::CommandTable& t) {
    lib::add_async(t, "program_download", download, arg<std::string>("id"), arg<std::string>("version"),
                   arg<std::string>("platform"), arg<std::string>("signedRecord"), arg<std::string>("signature"));
}

}  // namespace velorn::app::programs
