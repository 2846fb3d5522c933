#pragma once
// Global shortcuts for tests: registrations kept in memory, combinations another program "holds"
// refused, presses and releases sent by the test.

#include <map>
#include <mutex>
#include <set>

#include "platform/include/global_shortcuts.hpp"

namespace velorn::platform {

class FakeGlobalShortcuts final : public GlobalShortcuts {
  public:
    std::expected<void, std::string> register_shortcut(const std::string& accelerator, Handler handler) override {
        std::lock_guard lock(m_mutex);
        if (m_held_elsewhere.contains(accelerator)) return std::unexpected("BadAccess (tuş başka bir istemcide)");
        if (m_handlers.contains(accelerator)) return std::unexpected("bu uygulamada zaten kayıtlı: " + accelerator);
        m_handlers[accelerator] = std::move(handler);
        return {};
    }
    void unregister_shortcut(const std::string& accelerator) override {
        std::lock_guard lock(m_mutex);
        m_handlers.erase(accelerator);
    }
    void hold_elsewhere(const std::string& accelerator) {
        std::lock_guard lock(m_mutex);
        m_held_elsewhere.insert(accelerator);
    }
    bool registered(const std::string& accelerator) const {
        std::lock_guard lock(m_mutex);
        return m_handlers.contains(accelerator);
    }
    // Calls the handler as the key goes down or up; false when nothing is registered.
    bool key(const std::string& accelerator, bool pressed) {
        Handler h;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_handlers.find(accelerator);
            if (it == m_handlers.end()) return false;
            h = it->second;
        }
        h(pressed);
        return true;
    }

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::set<std::string> m_held_elsewhere;
};

}  // namespace velorn::platform
