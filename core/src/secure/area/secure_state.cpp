#include "core/src/secure/area/secure_state.hpp"

#include <utility>

#include "core/src/secure/area/texts.hpp"

namespace velorn::core::secure::area {

void SecureState::set_api_base(std::string base) {
    std::lock_guard lock(m_base_mutex);
    m_api_base = std::move(base);
}

Result<std::string> SecureState::server_config() const {
    std::lock_guard lock(m_base_mutex);
    if (m_api_base.empty()) return refuse(text::not_ready);
    return m_api_base;
}

Result<Key32> SecureState::master_key() const {
    std::lock_guard lock(m_key_mutex);
    if (!m_master_key) return refuse(text::locked);
    return *m_master_key;
}

Result<SecureState::KeyHold> SecureState::hold_key() const {
    std::lock_guard lock(m_key_mutex);
    if (!m_master_key) return refuse(text::locked);
    return KeyHold{*m_master_key, m_generation.load(), m_lock_signal};
}

bool SecureState::unlocked() const {
    std::lock_guard lock(m_key_mutex);
    return m_master_key.has_value();
}

Result<> SecureState::key_if_current(std::uint64_t generation) const {
    if (m_generation.load() != generation) return refuse(text::locked);
    std::lock_guard lock(m_key_mutex);
    if (!m_master_key) return refuse(text::locked);
    return {};
}

Result<> SecureState::install_key_if_current(Key32 key, std::uint64_t generation) {
    std::lock_guard lock(m_key_mutex);
    // lock_now raises the generation before it takes this lock, so either it sees the key installed
    // here and wipes it, or this check sees its new generation.
    if (m_generation.load() != generation) return refuse(text::locked);
    m_master_key = std::move(key);
    return {};
}

Result<> SecureState::set_pending_setup(PendingSetup setup, std::uint64_t generation) {
    std::lock_guard lock(m_setup_mutex);
    if (m_generation.load() != generation) return refuse(text::locked);
    setup.generation = generation;
    m_pending_setup = std::move(setup);
    return {};
}

std::optional<PendingSetup> SecureState::take_pending_setup() {
    std::lock_guard lock(m_setup_mutex);
    return std::exchange(m_pending_setup, std::nullopt);
}

Result<> SecureState::set_pending_verify(PendingVerify verify, std::uint64_t generation) {
    std::lock_guard lock(m_verify_mutex);
    if (m_generation.load() != generation) return refuse(text::locked);
    m_pending_verify = std::move(verify);
    return {};
}

std::optional<PendingVerify> SecureState::take_pending_verify() {
    std::lock_guard lock(m_verify_mutex);
    return std::exchange(m_pending_verify, std::nullopt);
}

bool SecureState::verify_pending() const {
    std::lock_guard lock(m_verify_mutex);
    return m_pending_verify.has_value();
}

std::shared_ptr<SecureSession> SecureState::set_session(std::shared_ptr<SecureSession> session) {
    std::lock_guard lock(m_session_mutex);
    return std::exchange(m_session, std::move(session));
}

std::shared_ptr<SecureSession> SecureState::session() const {
    std::lock_guard lock(m_session_mutex);
    return m_session;
}

void SecureState::drop_session_if(const SecureSession* session) {
    std::shared_ptr<SecureSession> gone;
    std::lock_guard lock(m_session_mutex);
    if (m_session.get() == session) gone = std::move(m_session);
}

void SecureState::lock_now() {
    m_generation.fetch_add(1);
    {
        std::lock_guard lock(m_key_mutex);
        m_master_key.reset();
        std::exchange(m_lock_signal, std::make_shared<std::atomic<bool>>(false))->store(true);
    }
    { std::lock_guard lock(m_setup_mutex); m_pending_setup.reset(); }
    { std::lock_guard lock(m_verify_mutex); m_pending_verify.reset(); }
    std::shared_ptr<SecureSession> session;
    {
        std::lock_guard lock(m_session_mutex);
        session = m_session;
    }
    // Outside the lock: wiping a session may take a moment.
    if (session) session->discard();
}

}  // namespace velorn::core::secure::area
