#include "core/src/kvm/session/live_sessions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::kvm::session {

std::vector<std::string> kvm_live_read(const std::filesystem::path& dir) {
    auto text = fs::read_state_file(dir / k_live_file);
    if (!text) return {};
    auto parsed = parse_json(*text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& v : *parsed) {
        if (!v.is_string()) return {};
        ids.push_back(v.get<std::string>());
    }
    return ids;
}

LiveSessions::LiveSessions(std::filesystem::path dir, std::vector<std::string> ids)
    : m_dir(std::move(dir)), m_ids(std::move(ids)) {}

Result<> LiveSessions::save(const std::string& id) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_ids.begin(), m_ids.end(), id) == m_ids.end()) m_ids.push_back(id);
    return write_locked();
}

Result<> LiveSessions::clear(const std::string& id) {
    std::lock_guard lock(m_mutex);
    std::erase(m_ids, id);
    return write_locked();
}

std::vector<std::string> LiveSessions::ids() const {
    std::lock_guard lock(m_mutex);
    return m_ids;
}

bool LiveSessions::contains(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

Result<> LiveSessions::write_locked() {
    return fs::write_state_file(m_dir / k_live_file, nlohmann::json(m_ids).dump());
}

}  // namespace velorn::core::kvm::session
