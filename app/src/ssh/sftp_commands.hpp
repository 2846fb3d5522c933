#pragma once
// SFTP commands: sftp_connect, sftp_close, sftp_list, sftp_realpath, sftp_mkdir, sftp_remove,
// sftp_rename, sftp_upload and sftp_download. No events: each answers once.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::ssh {

void register_sftp_commands(lib::CommandTable& table);

}  // namespace velorn::app::ssh
