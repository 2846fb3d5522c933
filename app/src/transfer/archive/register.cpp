#include "app/src/transfer/archive/register.hpp"

#include "app/src/transfer/archive/commands.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/transfer/common/record_args.hpp"
#include "app/src/transfer/common/transfer_services.hpp"

namespace velorn::app::transfer::archive {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using Services = std::shared_ptr<transfer::common::TransferServices>;

CommandResult list(CommandContext&, const std::string& path, const Services& s) {
    return transfer::common::to_reply(archive_list(*s->access, path));
}

CommandResult extract_command(CommandContext&, const std::string& path, const std::string& dest,
                              const Services& s) {
    return transfer::common::to_reply(archive_extract(*s->access, path, dest));
}

CommandResult create(CommandContext&, const std::string& format, const std::string& output,
                     const std::vector<std::string>& items, const Services& s) {
    return transfer::common::to_reply(archive_create(*s->access, format, output, items));
}

}  // namespace

void register_archive_commands(lib::CommandTable& t) {
    const auto st = lib::state<transfer::common::TransferServices>("st");
    // Whole archives are read and written: off the GTK thread.
    lib::add_blocking(t, "archive_list", list, lib::arg<std::string>("path"), st);
    lib::add_blocking(t, "archive_extract", extract_command, lib::arg<std::string>("path"),
                      lib::arg<std::string>("dest"), st);
    lib::add_blocking(t, "archive_create", create, lib::arg<std::string>("format"), lib::arg<std::string>("output"),
                      lib::arg<std::vector<std::string>>("items"), st);
}

}  // namespace velorn::app::transfer::archive
