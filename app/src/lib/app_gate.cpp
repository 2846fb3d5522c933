#include "app/src/lib/app_gate.hpp"

namespace velorn::app::lib {

App* AppGate::enter() {
    std::lock_guard lock(m_mutex);
    if (m_app) ++m_calls;
    return m_app;
}

void AppGate::leave() {
    std::lock_guard lock(m_mutex);
    if (--m_calls == 0) m_left.notify_all();
}

bool AppGate::close(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_app = nullptr;
    return m_left.wait_for(lock, limit, [&] { return m_calls == 0; });
}

}  // namespace velorn::app::lib
