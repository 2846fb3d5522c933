// Clipboard settings: normalisation and the two writers of the device list.

#include "core/src/clipsync/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velorn::core::clipsync {

std::uint32_t effective_max_mb(std::uint32_t stored) {
    if (stored == 0) return k_default_max_mb;
    return std::min(stored, k_highest_max_mb);
}

std::uint64_t effective_limit_bytes(std::uint32_t stored) { return std::uint64_t{effective_max_mb(stored)} * k_mib; }

nlohmann::ordered_json clip_settings_json(const sync::SyncConfig& config) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["autoSend"] = config.clip_auto_send;
    j["autoReceiveFrom"] = nlohmann::ordered_json::array();
    for (auto id : config.clip_auto_receive_from) j["autoReceiveFrom"].push_back(id);
    j["maxMb"] = effective_max_mb(config.clip_max_mb);
    j["sendText"] = config.clip_send_text;
    j["sendImage"] = config.clip_send_image;
    j["sendFile"] = config.clip_send_file;
    return j;
}

std::vector<std::int64_t> sorted_device_ids(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void clip_settings_apply(sync::SyncConfig& config, const ClipSettingsArgs& args) {
    std::uint32_t max_mb = k_default_max_mb;
    if (args.max_mb) {
        max_mb = *args.max_mb == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(*args.max_mb, k_highest_max_mb));
    }
    config.clip_auto_send = args.auto_send;
    config.clip_auto_receive_from = sorted_device_ids(args.auto_receive_from);
    config.clip_auto_receive = !config.clip_auto_receive_from.empty();
    config.clip_max_mb = max_mb;
    if (args.send_text) config.clip_send_text = *args.send_text;
    if (args.send_image) config.clip_send_image = *args.send_image;
    if (args.send_file) config.clip_send_file = *args.send_file;
}

void clip_pair_apply(sync::SyncConfig& config, std::int64_t peer, bool on) {
    std::vector<std::int64_t> list;
    for (auto id : config.clip_auto_receive_from) {
        if (id != peer) list.push_back(id);
    }
    bool send = false;
    if (on) {
        list.push_back(peer);
        send = true;
    } else {
        send = config.clip_auto_send && !list.empty();
    }
    config.clip_auto_send = send;
    config.clip_auto_receive_from = sorted_device_ids(std::move(list));
    config.clip_auto_receive = !config.clip_auto_receive_from.empty();
}

}  // namespace velorn::core::clipsync
