#pragma once
// `link_mic_get` and `link_mic_set`: the microphone settings and status, read and replaced.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::link::mic {

void register_link_mic_commands(lib::CommandTable& table);

}  // namespace velorn::app::link::mic
