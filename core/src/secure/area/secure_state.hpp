#pragma once
// The Secure Area's state for the running process: the service base, the unlocked master key with the
// lock generation, the prepared set-up and the grant waiting for its codes, and the open secure
// session. Each field has its own lock, held only to copy a value in or out; `generation` counts locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

struct PendingSetup {
    std::optional<Key32> device_secret;
    Key32 master;
    std::uint64_t generation = 0;  // when it was stored: a lock since then voids it
};

struct PendingVerify {
    Key32 master;
    Key32 device_public;
};

// The open secure session of the extension secure sessions; dropping it ends the session.
class SecureSession {
public:
    virtual ~SecureSession() = default;
    // Wipes what the session holds; it stays in the slot so that its next use reports the lock.
    virtual void discard() {}
};

class SecureState {
public:
    void set_api_base(std::string base);
    // "not_ready" while none is stored.
    Result<std::string> server_config() const;

    // A copy of the key (the caller's to drop), or "locked".
    Result<Key32> master_key() const;
    // Set by the next lock: work holding a copy of the key (a transfer, a decryption) stops on it.
    using LockSignal = std::shared_ptr<std::atomic<bool>>;
    struct KeyHold {
        Key32 key;
        std::uint64_t generation = 0;
        LockSignal on_lock;
    };
    // The key, the generation and the signal of the next lock, read together; "locked" without a key.
    Result<KeyHold> hold_key() const;
    bool unlocked() const;
    std::uint64_t generation() const { return m_generation.load(); }
    // "locked" unless a key is held and no lock happened since `generation` was read.
    Result<> key_if_current(std::uint64_t generation) const;
    // Installs the key (wiping the one held) unless a lock happened since `generation` was read:
    // a lock cancels the unlocks under way. "locked" then, and the key is dropped.
    Result<> install_key_if_current(Key32 key, std::uint64_t generation);

    // Stored only when no lock happened since `generation` ("locked" otherwise), with that generation;
    // replaces and wipes.
    Result<> set_pending_setup(PendingSetup setup, std::uint64_t generation);
    std::optional<PendingSetup> take_pending_setup();
    Result<> set_pending_verify(PendingVerify verify, std::uint64_t generation);
    std::optional<PendingVerify> take_pending_verify();
    bool verify_pending() const;

    // The session the slot held before.
    std::shared_ptr<SecureSession> set_session(std::shared_ptr<SecureSession> session);
    std::shared_ptr<SecureSession> session() const;
    // Empties the slot when it still holds `session`.
    void drop_session_if(const SecureSession* session);

    // Generation first, then key (raising the lock signal), set-up and grant, each wiped or dropped;
    // the session's contents are wiped, the session itself stays until its next use. Never fails.
    void lock_now();

private:
    mutable std::mutex m_base_mutex;
    std::string m_api_base;
    std::atomic<std::uint64_t> m_generation{0};
    mutable std::mutex m_key_mutex;
    std::optional<Key32> m_master_key;
    LockSignal m_lock_signal = std::make_shared<std::atomic<bool>>(false);  // under m_key_mutex
    mutable std::mutex m_setup_mutex;
    std::optional<PendingSetup> m_pending_setup;
    mutable std::mutex m_verify_mutex;
    std::optional<PendingVerify> m_pending_verify;
    mutable std::mutex m_session_mutex;
    std::shared_ptr<SecureSession> m_session;
};

}  // namespace velorn::core::secure::area
