#pragma once
// `link_audio_get` and `link_audio_set`: the audio settings and status, read and replaced.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::link::audio {

void register_link_audio_commands(lib::CommandTable& table);

}  // namespace velorn::app::link::audio
