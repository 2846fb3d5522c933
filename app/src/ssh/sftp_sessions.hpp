#pragma once
// The table of open SFTP sessions: session id -> the session. A session is its SFTP client and the
// thread that alone uses it; each command holds its own reference while it runs, so closing or
// replacing a session never cuts a running command short. One lock, held for one lookup, insertion or
// removal.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/ssh/session_thread.hpp"
#include "core/src/ssh/sftp_client.hpp"

namespace velorn::app::ssh {

struct SftpSession {
    std::shared_ptr<core::ssh::SftpClient> client;     // used on `thread` only
    std::unique_ptr<core::ssh::SessionThread> thread;  // declared last: joined before the client goes

    ~SftpSession() { thread.reset(); }
};

class SftpSessions {
  public:
    std::shared_ptr<SftpSession> get(const std::string& id);
    // The previous session under the id, for the caller to release off the lock.
    std::shared_ptr<SftpSession> put(const std::string& id, std::shared_ptr<SftpSession> session);
    std::shared_ptr<SftpSession> take(const std::string& id);

  private:
    std::mutex m_mutex;  // guards m_sessions
    std::map<std::string, std::shared_ptr<SftpSession>, std::less<>> m_sessions;
};

}  // namespace velorn::app::ssh
