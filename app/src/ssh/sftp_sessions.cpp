#include "app/src/ssh/sftp_sessions.hpp"

#include "core/src/base/multimap_erase.hpp"

namespace velorn::app::ssh {

SftpSessions::~SftpSessions() {
    // A running command holds its session: the session's thread is joined where that lets it go.
    for (auto& [id, session] : m_sessions) {
        if (session && session->client) session->client->cancel();
    }
}

std::shared_ptr<SftpSession> SftpSessions::get(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<core::ssh::SftpProgress> SftpSessions::progress(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second->progress;
}

std::shared_ptr<ConnectStop> SftpSessions::connect_begin(const std::string& id) {
    auto stop = std::make_shared<ConnectStop>();
    std::lock_guard lock(m_mutex);
    m_connecting.emplace(id, stop);
    return stop;
}

void SftpSessions::connect_failed(const std::string& id, const ConnectStop* stop) {
    std::lock_guard lock(m_mutex);
    (void)erase_entry_holding(m_connecting, id, stop);
}

SftpSessions::Put SftpSessions::put(const std::string& id, std::shared_ptr<SftpSession> session,
                                    const ConnectStop* stop) {
    std::lock_guard lock(m_mutex);
    (void)erase_entry_holding(m_connecting, id, stop);
    if (stop && stop->stopped()) return Put{std::move(session), true};
    auto& slot = m_sessions[id];
    return Put{std::exchange(slot, std::move(session)), false};
}

std::shared_ptr<SftpSession> SftpSessions::take(const std::string& id) {
    std::vector<std::shared_ptr<ConnectStop>> given_up;
    std::shared_ptr<SftpSession> out;
    {
        std::lock_guard lock(m_mutex);
        auto [from, to] = m_connecting.equal_range(id);
        for (auto c = from; c != to; ++c) {
            c->second->mark();
            given_up.push_back(c->second);
        }
        if (auto it = m_sessions.find(id); it != m_sessions.end()) {
            out = std::move(it->second);
            m_sessions.erase(it);
        }
    }
    for (auto& stop : given_up) stop->fire();
    return out;
}

}  // namespace velorn::app::ssh
