#include "app/src/archive/archive_register.hpp"

#include "app/src/archive/archive_commands.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/transfer/record_args.hpp"
#include "app/src/transfer/transfer_services.hpp"

namespace velorn::app::archive {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using Services = std::shared_ptr<transfer::TransferServices>;

CommandResult list(CommandContext&, const std::string& path, const Services& s) {
    return transfer::to_reply(archive_list(*s->access, path));
}

CommandResult extract_command(CommandContext&, const std::string& path, const std::string& dest,
                              const Services& s) {
    return transfer::to_reply(archive_extract(*s->access, path, dest));
}

CommandResult create(CommandContext&, const std::string& format, const std::string& output,
                     const std::vector<std::string>& items, const Services& s) {
    return transfer::to_reply(archive_create(*s->access, format, output, items));
}

}  // namespace

void register_archive_commands(lib::CommandTable& t) {
    const auto st = lib::state<transfer::TransferServices>("st");
    // Whole archives are read and written: off the GTK thread.
    lib::add_blocking(t, "archive_list", list, lib::arg<std::string>("path"), st);
    lib::add_blocking(t, "archive_extract", extract_command, lib::arg<std::string>("path"),
                      lib::arg<std::string>("dest"), st);
    lib::add_blocking(t, "archive_create", create, lib::arg<std::string>("format"), lib::arg<std::string>("output"),
                      lib::arg<std::vector<std::string>>("items"), st);
}

}  // namespace velorn::app::archive
