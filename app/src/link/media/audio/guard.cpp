#include "app/src/link/media/audio/guard.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace velorn::app::link::media::audio {

int audio_guard_main(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    std::string_view pid = args[1];
    if (!pid.empty() && pid.front() == '+') pid.remove_prefix(1);
    std::uint32_t parent = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), parent);
    if (pid.empty() || ec != std::errc{} || end != pid.data() + pid.size()) return 2;
    std::error_code exists_error;
    if (!std::filesystem::exists(args[0], exists_error)) return 0;
    std::fprintf(stderr, "velorn link audio guard: %s\n", "ses geri yükleme bu sürümde yok");
    return 1;
}

}  // namespace velorn::app::link::media::audio
