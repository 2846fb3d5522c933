#pragma once
// Which executable runs as the guard of a restore journal ("<exe> --link-audio-guard <journal> <pid>"),
// and starting it. Without one set (tests, a process that is not the application) sessions run
// without a guard and the start-up sweep is the only restore after a crash.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/src/base/error.hpp"
#include "platform/include/detached_process.hpp"

namespace velorn::app::link::audio {

inline constexpr const char* k_guard_exe_env = "VELORN_LINK_GUARD_EXE";

// Set once at start-up by the application's entry (the running executable, or under --automation the
// one `VELORN_LINK_GUARD_EXE` names); tests set the built application.
void audio_guard_set_executable(std::optional<std::filesystem::path> exe);
std::optional<std::filesystem::path> audio_guard_executable();
// The guard of one journal, owned by its session; none when no executable is set. Two attempts.
Result<std::optional<platform::DetachedChild>> audio_guard_spawn(const std::filesystem::path& journal);

}  // namespace velorn::app::link::audio
