#pragma once
// The audio guard mode ("velorn --link-audio-guard <journal> <parent pid>"): after the application
// ends (held by a pidfd, its start token checked against the journal's), it puts back the sound
// changes recorded in the restore journal, unless the journal was deleted meanwhile.

#include <string>
#include <vector>

namespace velorn::app::link::media::audio {

// The process's exit code: 2 for arguments other than a journal path and a parent id (decimal, "+"
// allowed, not 0), 0 when the journal is gone or was undone without failures, 1 when undone with
// failures (listed on standard error).
int audio_guard_main(const std::vector<std::string>& args);

}  // namespace velorn::app::link::media::audio
