#pragma once
// The file channel's commands: link_files_offer, link_transfer_start, link_transfer_cancel and
// link_transfers.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::link {

void register_files_commands(lib::CommandTable& table);

}  // namespace velorn::app::link
