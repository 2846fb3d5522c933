// The per-kind switches and size limits a clip passes before it is sent.

#include "core/src/clipsync/send_check.hpp"

#include <nlohmann/json.hpp>

#include "core/src/clipsync/settings.hpp"

namespace velorn::core::clipsync {

nlohmann::ordered_json clip_skipped_json(const ClipSkipped& skipped) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = skipped.kind;
    j["size"] = skipped.size;
    j["limitMb"] = skipped.limit_mb;
    j["name"] = skipped.name ? nlohmann::ordered_json(*skipped.name) : nlohmann::ordered_json(nullptr);
    return j;
}

std::optional<ClipSkipped> clip_send_check(const sync::SyncConfig& config, std::string_view kind, std::uint64_t size,
                                           std::optional<std::string> name) {
    const bool on = kind == "image" ? config.clip_send_image : kind == "text" ? config.clip_send_text : config.clip_send_file;
    ClipSkipped skipped{std::string(kind), size, 0, std::move(name)};
    if (!on) return skipped;
    const std::uint32_t limit_mb = effective_max_mb(config.clip_max_mb);
    const std::uint64_t bound = kind == "text" ? k_text_limit_bytes : effective_limit_bytes(config.clip_max_mb);
    if (size <= bound) return std::nullopt;
    skipped.limit_mb = limit_mb;
    return skipped;
}

}  // namespace velorn::core::clipsync
