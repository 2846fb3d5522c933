#pragma once
// The command qr_decode: the texts of the QR codes in a picture.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::qr {

void register_qr_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::qr
