#include "platform/fake/fixed_volumes.hpp"

#include <algorithm>

namespace velorn::platform {

Result<std::vector<VolumeFacts>> FixedVolumes::scan() {
    std::lock_guard lock(m_mutex);
    if (m_fail) return fail("io", "scan refused by the test");
    return m_volumes;
}

std::optional<std::string> FixedVolumes::eject(const std::string& handle) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_answers.find(handle); it != m_answers.end() && it->second) return it->second;
    const auto it = std::ranges::find(m_volumes, handle, &VolumeFacts::handle);
    if (it == m_volumes.end()) return "eject_failed";
    m_volumes.erase(it);
    m_ejected.push_back(handle);
    return std::nullopt;
}

void FixedVolumes::set(std::vector<VolumeFacts> volumes) {
    std::lock_guard lock(m_mutex);
    m_volumes = std::move(volumes);
}

void FixedVolumes::fail_scans(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail = fail;
}

void FixedVolumes::eject_answer(const std::string& handle, std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_answers[handle] = std::move(error);
}

std::vector<std::string> FixedVolumes::ejected() const {
    std::lock_guard lock(m_mutex);
    return m_ejected;
}

}  // namespace velorn::platform
