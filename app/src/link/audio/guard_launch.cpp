// Starting the guard process of a restore journal.

#include "app/src/link/audio/guard_launch.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

namespace velorn::app::link::audio {

namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_exe;

}  // namespace

void audio_guard_set_executable(std::optional<std::filesystem::path> exe) {
    std::lock_guard lock(g_mutex);
    g_exe = std::move(exe);
}

std::optional<std::filesystem::path> audio_guard_executable() {
    std::lock_guard lock(g_mutex);
    return g_exe;
}

Result<std::optional<platform::DetachedChild>> audio_guard_spawn(const std::filesystem::path& journal) {
    const auto exe = audio_guard_executable();
    if (!exe) return std::optional<platform::DetachedChild>{};
    const std::vector<std::string> args = {"--link-audio-guard", journal.string(),
                                           std::to_string(::getpid())};
    auto child = platform::DetachedChild::spawn(exe->string(), args);
    if (!child) child = platform::DetachedChild::spawn(exe->string(), args);
    if (!child) return std::unexpected(child.error());
    return std::optional<platform::DetachedChild>(std::move(*child));
}

}  // namespace velorn::app::link::audio
