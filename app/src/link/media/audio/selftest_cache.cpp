// The self-test answers file.

#include "app/src/link/media/audio/selftest_cache.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::link::media::audio {

namespace {

std::optional<nlohmann::ordered_json> selftest_file_read(const std::filesystem::path& folder) {
    auto text = core::fs::read_state_file(folder / k_selftest_file);
    if (!text) return std::nullopt;
    auto parsed = parse_ordered_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<bool> audio_selftest_load(const std::filesystem::path& folder, const std::string& output) {
    auto j = selftest_file_read(folder);
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find(output);
    if (it == j->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

void audio_selftest_save(const std::filesystem::path& folder, const std::string& output, bool audible) {
    nlohmann::ordered_json j = selftest_file_read(folder).value_or(nlohmann::ordered_json::object());
    if (j.is_object()) j[output] = audible;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Replaced whole: a crash mid-write keeps the answers there were.
    (void)core::fs::write_state_file(folder / k_selftest_file, j.dump());
}

}  // namespace velorn::app::link::media::audio
