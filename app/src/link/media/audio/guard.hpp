#pragma once
// The audio guard mode ("velorn --link-audio-guard <journal> <parent pid>"): after the application
// ends, it puts back the audio endpoint changes recorded in the restore journal. The replay itself
// belongs to the link audio feature and joins here when that is built.

#include <string>
#include <vector>

namespace velorn::app::link::media::audio {

// The process's exit code: 2 for too few arguments or a parent id that does not parse, 0 when the
// journal is gone (nothing to restore), 1 when a restore could not be done.
int audio_guard_main(const std::vector<std::string>& args);

}  // namespace velorn::app::link::media::audio
