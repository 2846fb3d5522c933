#include "app/src/ssh/sftp_sessions.hpp"

namespace velorn::app::ssh {

std::shared_ptr<SftpSession> SftpSessions::get(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<SftpSession> SftpSessions::put(const std::string& id, std::shared_ptr<SftpSession> session) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_sessions[id];
    return std::exchange(slot, std::move(session));
}

std::shared_ptr<SftpSession> SftpSessions::take(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return nullptr;
    auto out = std::move(it->second);
    m_sessions.erase(it);
    return out;
}

}  // namespace velorn::app::ssh
