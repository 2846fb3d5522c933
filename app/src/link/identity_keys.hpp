#pragma once
// This device's KVM identity keys as the core asks for them: each load runs on the worker
// "kvm-identity", never on the caller's thread, and the caller waits a bounded time for it. A loaded
// key stays in memory for the run; a failed or unfinished load is asked again by the next caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/identity_key.hpp"

namespace velorn::app::link {

class DeviceIdentityKeys {
public:
    using Loader = std::function<Result<core::kvm::session::KvmIdentity>(std::int64_t device_id)>;
    struct Options {
        Loader load;                           // blocking; runs on the worker only
        std::chrono::milliseconds wait{10'000};  // how long a caller waits for a load
        std::chrono::milliseconds stop_wait{2'000};
        const Clock* clock = nullptr;            // for a caller's wait; the real clock when none
        // Ends a load's waits on its key store (a keyring prompt): called by stop, from its thread.
        std::function<void()> cancel_load;
    };

    // Starts the worker; without it every call answers "keystore_unavailable".
    static std::shared_ptr<DeviceIdentityKeys> start(Options options);
    ~DeviceIdentityKeys();
    DeviceIdentityKeys(const DeviceIdentityKeys&) = delete;
    DeviceIdentityKeys& operator=(const DeviceIdentityKeys&) = delete;

    // The key's secret. Waits at most the configured time: "keystore_locked" when the load has not
    // answered by then (it goes on, and a later call gets its outcome); the load's error otherwise.
    Result<core::ctx::Key32> secret(std::int64_t device_id);
    // The public key of a key already loaded; never waits.
    std::optional<core::ctx::Key32> public_key(std::int64_t device_id) const;
    // Queues a load without waiting for it.
    void warm(std::int64_t device_id);

    // Closes the queue, cancels a load's waits on its key store and ends the worker, waiting a bounded
    // time for it: a load under way that cannot be cancelled (none given) is not waited for, and is left
    // to finish on its own, its outcome dropped. Waiting callers and later calls answer at once.
    // Idempotent.
    void stop();

    struct State;

private:
    explicit DeviceIdentityKeys(std::shared_ptr<State> state, Options options);

    std::shared_ptr<State> m_state;
    Options m_options;
    NamedThread m_worker;
};

}  // namespace velorn::app::link
