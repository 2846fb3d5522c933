#pragma once
// The table of open SFTP sessions: session id -> the session. A session is its SFTP client and the
// thread that alone uses it; each command holds its own reference while it runs, so closing or
// replacing a session never cuts a running command short. One lock, held for one lookup, insertion or
// removal.

#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "app/src/ssh/connect_stop.hpp"
#include "core/src/ssh/session_thread.hpp"
#include "core/src/ssh/sftp_client.hpp"

namespace velorn::app::ssh {

struct SftpSession {
    std::shared_ptr<core::ssh::SftpClient> client;     // used on `thread` only
    // The transfer under way on `thread`, read from any thread (sftp_transfer_progress).
    std::shared_ptr<core::ssh::SftpProgress> progress = std::make_shared<core::ssh::SftpProgress>();
    std::unique_ptr<core::ssh::SessionThread> thread;  // declared last: joined before the client goes

    ~SftpSession() { thread.reset(); }
};

class SftpSessions {
  public:
    SftpSessions() = default;
    SftpSessions(const SftpSessions&) = delete;
    SftpSessions& operator=(const SftpSessions&) = delete;
    // The application ends: the work of every session (a transfer, a listing) is cancelled, so no
    // release of a session waits for a server.
    ~SftpSessions();
    std::shared_ptr<SftpSession> get(const std::string& id);
    // The progress of `id`'s transfers, without a reference to the session: a reader on the GTK thread
    // is never the one that joins a closed session's thread.
    std::shared_ptr<core::ssh::SftpProgress> progress(const std::string& id);
    // A connect for `id` starts: a close of the id until put() or connect_failed() gives it up.
    std::shared_ptr<ConnectStop> connect_begin(const std::string& id);
    void connect_failed(const std::string& id, const ConnectStop* stop);
    // `released`: the session the caller releases off the lock, the previous one under the id, or this
    // one when its connect was given up (`given_up`: then nothing is put).
    struct Put {
        std::shared_ptr<SftpSession> released;
        bool given_up = false;
    };
    Put put(const std::string& id, std::shared_ptr<SftpSession> session, const ConnectStop* stop);
    // Also gives up the connects under way for `id`.
    std::shared_ptr<SftpSession> take(const std::string& id);

  private:
    std::mutex m_mutex;  // guards the two below
    std::map<std::string, std::shared_ptr<SftpSession>, std::less<>> m_sessions;
    std::multimap<std::string, std::shared_ptr<ConnectStop>, std::less<>> m_connecting;
};

}  // namespace velorn::app::ssh
