#pragma once
// The self-test answers per output ("link_audio_selftest.json" in the link data folder): one boolean
// per output id, true when the output's loopback kept the sound while it was muted.

#include <filesystem>
#include <optional>
#include <string>

namespace velorn::app::link::media::audio {

inline constexpr const char* k_selftest_file = "link_audio_selftest.json";

// None for an output not yet tested, and for a missing or malformed file or value.
std::optional<bool> audio_selftest_load(const std::filesystem::path& folder, const std::string& output);
// Sets the output's answer, keeping the others in their order; failures are ignored.
void audio_selftest_save(const std::filesystem::path& folder, const std::string& output, bool audible);

}  // namespace velorn::app::link::media::audio
