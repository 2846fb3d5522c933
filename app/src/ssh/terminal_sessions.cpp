#include "app/src/ssh/terminal_sessions.hpp"

#include "core/src/base/multimap_erase.hpp"

namespace velorn::app::ssh {

SshSessions::~SshSessions() {
    std::map<std::string, TerminalSender, std::less<>> senders;
    {
        std::lock_guard lock(m_mutex);
        senders.swap(m_senders);
    }
    senders.clear();  // every loop ends
    std::map<std::uint64_t, std::unique_ptr<core::ssh::SessionThread>> threads;
    std::vector<std::unique_ptr<core::ssh::SessionThread>> finished;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
        finished.swap(m_finished);
    }
}

SshSessions::Write SshSessions::write(const std::string& id, std::string data) {
    std::lock_guard lock(m_mutex);
    auto it = m_senders.find(id);
    if (it == m_senders.end()) return Write::NotFound;
    core::ssh::TerminalCommand c{core::ssh::TerminalCommand::Kind::Data, std::move(data)};
    switch (it->second.queue().push(std::move(c))) {
        case core::ssh::TerminalQueue::Push::Queued: return Write::Queued;
        case core::ssh::TerminalQueue::Push::Full: return Write::Full;
        case core::ssh::TerminalQueue::Push::NoReceiver: break;
    }
    return Write::Closed;
}

void SshSessions::resize(const std::string& id, std::uint32_t cols, std::uint32_t rows) {
    std::lock_guard lock(m_mutex);
    auto it = m_senders.find(id);
    if (it == m_senders.end()) return;
    (void)it->second.queue().push({core::ssh::TerminalCommand::Kind::Resize, {}, cols, rows});
}

void SshSessions::pause_output(const std::string& id, bool paused) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_senders.find(id); it != m_senders.end()) it->second.queue().pause_output(paused);
}

void SshSessions::close(const std::string& id) {
    std::vector<std::shared_ptr<ConnectStop>> given_up;
    {
        std::lock_guard lock(m_mutex);
        auto [from, to] = m_connecting.equal_range(id);
        for (auto c = from; c != to; ++c) {
            c->second->mark();
            given_up.push_back(c->second);
        }
        if (auto it = m_senders.find(id); it != m_senders.end()) {
            (void)it->second.queue().push({core::ssh::TerminalCommand::Kind::Close});
            m_senders.erase(it);
        }
    }
    for (auto& stop : given_up) stop->fire();
}

std::shared_ptr<ConnectStop> SshSessions::connect_begin(const std::string& id) {
    auto stop = std::make_shared<ConnectStop>();
    std::lock_guard lock(m_mutex);
    m_connecting.emplace(id, stop);
    return stop;
}

void SshSessions::connect_failed(const std::string& id, const ConnectStop* stop) {
    std::lock_guard lock(m_mutex);
    (void)erase_entry_holding(m_connecting, id, stop);
}

bool SshSessions::insert(const std::string& id, TerminalSender sender,
                         std::unique_ptr<core::ssh::SessionThread>&& thread, std::uint64_t serial,
                         const ConnectStop* stop) {
    std::lock_guard lock(m_mutex);
    (void)erase_entry_holding(m_connecting, id, stop);
    // Closed while it connected: not kept, and a newer session under the id stays.
    if (stop && stop->stopped()) return false;
    m_threads.emplace(serial, std::move(thread));
    m_senders.insert_or_assign(id, std::move(sender));
    return true;
}

void SshSessions::finished(const std::string& id, const core::ssh::TerminalQueue* queue, std::uint64_t serial) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_senders.find(id); it != m_senders.end() && it->second.same_queue(queue)) m_senders.erase(it);
    if (auto t = m_threads.find(serial); t != m_threads.end()) {
        m_finished.push_back(std::move(t->second));
        m_threads.erase(t);
    }
}

void SshSessions::reap() {
    std::vector<std::unique_ptr<core::ssh::SessionThread>> done;
    {
        std::lock_guard lock(m_mutex);
        done.swap(m_finished);
    }
}

std::uint64_t SshSessions::next_serial() {
    std::lock_guard lock(m_mutex);
    return ++m_serial;
}

}  // namespace velorn::app::ssh
