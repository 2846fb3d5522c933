#pragma once
// One run at a time: requests made while a run is under way, however many, make it run once more
// after it, so the last run sees the state the last request saw.

#include <map>
#include <mutex>

namespace velorn {

class RerunGate {
public:
    // True when the caller is to run now; false when a run is under way (it runs once more).
    bool begin() {
        std::lock_guard lock(m_mutex);
        if (m_running) {
            m_again = true;
            return false;
        }
        m_running = true;
        return true;
    }
    // After a run: true when it is over; false when it was asked for meanwhile (run again). With
    // `stop`, over whatever was asked.
    bool end(bool stop = false) {
        std::lock_guard lock(m_mutex);
        if (m_again && !stop) {
            m_again = false;
            return false;
        }
        m_running = m_again = false;
        return true;
    }

private:
    std::mutex m_mutex;
    bool m_running = false;  // behind m_mutex
    bool m_again = false;    // behind m_mutex
};

// The same, one run at a time for each key.
template <class Key>
class KeyedRerunGate {
public:
    bool begin(const Key& key) {
        std::lock_guard lock(m_mutex);
        auto [it, fresh] = m_again.try_emplace(key, false);
        if (!fresh) it->second = true;
        return fresh;
    }
    bool end(const Key& key, bool stop = false) {
        std::lock_guard lock(m_mutex);
        auto it = m_again.find(key);
        if (it == m_again.end()) return true;
        if (it->second && !stop) {
            it->second = false;
            return false;
        }
        m_again.erase(it);
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<Key, bool> m_again;  // the keys running, true when asked again; behind m_mutex
};

}  // namespace velorn
