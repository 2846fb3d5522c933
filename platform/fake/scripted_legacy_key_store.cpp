#include "platform/fake/scripted_legacy_key_store.hpp"

namespace velorn::platform {

void ScriptedLegacyKeyStore::wait_while_held(std::unique_lock<std::mutex>& lock) {
    m_released.wait(lock, [this] { return !m_held; });
}

LegacyProbe ScriptedLegacyKeyStore::probe() {
    std::unique_lock lock(m_mutex);
    wait_while_held(lock);
    ++m_calls.probe;
    return m_probe;
}

std::variant<bool, std::string> ScriptedLegacyKeyStore::unlock() {
    std::unique_lock lock(m_mutex);
    wait_while_held(lock);
    ++m_calls.unlock;
    if (m_unanswered) {
        m_released.wait(lock, [this] { return m_cancelled; });
        return false;
    }
    if (const bool* ok = std::get_if<bool>(&m_unlock); ok && *ok) m_probe = {LegacyProbeState::Available, {}};
    return m_unlock;
}

LegacyResult<std::optional<std::vector<std::uint8_t>>> ScriptedLegacyKeyStore::get(std::string_view service,
                                                                                   std::string_view user) {
    std::unique_lock lock(m_mutex);
    wait_while_held(lock);
    ++m_calls.get;
    if (m_get_error) return *m_get_error;
    auto it = m_items.find({std::string(service), std::string(user)});
    if (it == m_items.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
}

LegacyResult<LegacyDone> ScriptedLegacyKeyStore::remove(std::string_view service, std::string_view user) {
    std::unique_lock lock(m_mutex);
    wait_while_held(lock);
    ++m_calls.remove;
    if (m_remove_error) return *m_remove_error;
    m_items.erase({std::string(service), std::string(user)});
    m_removed.notify_all();
    return LegacyDone{};
}

void ScriptedLegacyKeyStore::cancel() {
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_released.notify_all();
}

void ScriptedLegacyKeyStore::leave_unlock_unanswered() {
    std::lock_guard lock(m_mutex);
    m_unanswered = true;
}

void ScriptedLegacyKeyStore::set_probe(LegacyProbe probe) {
    std::lock_guard lock(m_mutex);
    m_probe = std::move(probe);
}

void ScriptedLegacyKeyStore::set_unlock_answer(std::variant<bool, std::string> answer) {
    std::lock_guard lock(m_mutex);
    m_unlock = std::move(answer);
}

void ScriptedLegacyKeyStore::put(std::string service, std::string user, std::string value) {
    std::lock_guard lock(m_mutex);
    m_items[{std::move(service), std::move(user)}] = std::move(value);
}

bool ScriptedLegacyKeyStore::holds(const std::string& service, const std::string& user) const {
    std::lock_guard lock(m_mutex);
    return m_items.contains({service, user});
}

bool ScriptedLegacyKeyStore::wait_gone(const std::string& service, const std::string& user,
                                       std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_removed.wait_for(lock, limit, [&] { return !m_items.contains({service, user}); });
}

void ScriptedLegacyKeyStore::fail_get(std::optional<LegacyError> error) {
    std::lock_guard lock(m_mutex);
    m_get_error = std::move(error);
}

void ScriptedLegacyKeyStore::fail_remove(std::optional<LegacyError> error) {
    std::lock_guard lock(m_mutex);
    m_remove_error = std::move(error);
}

void ScriptedLegacyKeyStore::hold(bool on) {
    {
        std::lock_guard lock(m_mutex);
        m_held = on;
    }
    m_released.notify_all();
}

ScriptedLegacyKeyStore::Calls ScriptedLegacyKeyStore::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}  // namespace velorn::platform
