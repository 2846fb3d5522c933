// The microphone's pure rules.

#include "app/src/link/mic/rules.hpp"

#include <algorithm>

namespace velorn::app::link::mic {

bool mic_wanted(const MicSettings& s, const std::set<std::int64_t>& view, bool follow, int link_state,
                std::int64_t device_id) {
    if (link_state != k_link_state_ready) return false;
    if (view.contains(device_id)) return true;
    if (!s.enabled) return false;
    const bool listed = std::find(s.targets.begin(), s.targets.end(), device_id) != s.targets.end();
    return listed || (follow && s.targets.empty());
}

bool mic_peer_is_live(std::int64_t device_id, const std::set<std::int64_t>& view, bool follow,
                      std::optional<std::int64_t> focus) {
    if (view.contains(device_id)) return true;
    if (!follow) return true;
    return focus == device_id;
}

bool mic_platform_is_android(std::string_view platform) { return platform.starts_with("android"); }

bool MicCaptureFlags::kick() {
    m_pending.store(true);
    return !m_running.exchange(true);
}

bool MicCaptureFlags::cycle_again() {
    if (m_pending.exchange(false)) return true;
    m_running.store(false);
    // A kick between the two steps saw the task still running and started none: take it over.
    if (m_pending.load() && !m_running.exchange(true)) {
        m_pending.store(false);
        return true;
    }
    return false;
}

void mic_downmix(std::span<const float> samples, unsigned channels, std::vector<float>& out) {
    const std::size_t c = channels == 0 ? 1 : channels;
    out.clear();
    out.reserve((samples.size() + c - 1) / c);
    for (std::size_t i = 0; i < samples.size(); i += c) {
        const std::size_t n = std::min(c, samples.size() - i);
        float sum = 0.0f;
        for (std::size_t k = 0; k < n; ++k) sum += samples[i + k];
        out.push_back(sum / static_cast<float>(n));
    }
}

}  // namespace velorn::app::link::mic
