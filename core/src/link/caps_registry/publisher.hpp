#pragma once
// The capability publisher: one task that re-checks this device's record at its start, every 30
// minutes and on request, and publishes it (PUT /api/kvm/devices/self, after reading the device list)
// when it changed since the last accepted publication: at most once every 30 seconds, with back-off
// after failures. PublishSchedule holds the timing decisions; Publisher runs them.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/api_client.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::core::link::caps_registry {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds k_publish_spacing{30};
inline constexpr std::chrono::seconds k_recheck_period{1800};

class PublishSchedule {
public:
    // After the first re-check.
    void start(Instant now, std::uint64_t fingerprint);
    void set_current(std::uint64_t fingerprint);  // pending recomputed
    void republish(std::uint64_t fingerprint);     // forget what was published; pending
    bool periodic_due(Instant now) const { return now >= m_periodic_deadline; }
    void periodic_done(Instant now) { m_periodic_deadline = now + k_recheck_period; }

    bool pending() const { return m_pending; }
    // The last attempt's end plus the spacing (now when none), or the not-before time when later.
    Instant earliest_attempt(Instant now) const;
    Instant wake_time(Instant now) const;

    void on_success(Instant now, std::uint64_t fingerprint);
    // Returns the delay chosen: Retry-After, 60 s for "unauthorized" and "not_ready", 300 s for
    // "no_key", else 30 s doubled per failure up to 600 s; never below the spacing.
    std::chrono::seconds on_failure(Instant now, const CapsApiError& error);
    // The service credentials changed: a wait owed only to their absence (the last attempt failed
    // "not_ready" and sent nothing) is dropped.
    void credentials_changed();

    std::uint32_t failures() const { return m_failures; }
    std::optional<Instant> not_before() const { return m_not_before; }

private:
    void recompute() { m_pending = !m_published || *m_published != m_current; }

    Instant m_periodic_deadline{};
    std::optional<std::uint64_t> m_published;
    std::uint64_t m_current = 0;
    bool m_pending = true;
    std::optional<Instant> m_last_end;
    std::optional<Instant> m_not_before;
    std::uint32_t m_failures = 0;
    std::optional<std::string> m_last_failure;
};

// What the publisher reaches outside the registry; tests give their own.
struct PublisherEnv {
    std::function<CapsApiResult<CapsApiClient>()> client;
    // This device's public key text from its key store (blocking: called on the blocking pool); empty
    // when it has none, the key store's error when it cannot be read.
    std::function<Result<std::string>(std::int64_t device_id)> public_key;
    std::uint32_t proto_ver = 1;
};
PublisherEnv default_publisher_env();

// Probes again (on the blocking pool), after forgetting the observations `keys` names; lays the
// remaining observations over the result, caches it and emits "link:caps" when it changed. A probe
// run that fails gives every feature unsupported "probe_failed".
boost::asio::awaitable<CapsRecord> caps_recheck(std::optional<std::vector<CapKey>> keys, bool fresh);

class Publisher {
public:
    Publisher(std::shared_ptr<RegistryState> state, PublisherEnv env);

    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> handle(PublishRequest request);
    // The periodic re-check when due, then one publish attempt when owed and allowed.
    boost::asio::awaitable<void> run_due();
    // One attempt now: success with the snapshot's fingerprint, or the error.
    boost::asio::awaitable<CapsApiResult<std::uint64_t>> attempt();

    const PublishSchedule& schedule() const { return m_schedule; }
    Instant now() const { return m_state->clock().now(); }

private:
    std::shared_ptr<RegistryState> m_state;
    PublisherEnv m_env;
    PublishSchedule m_schedule;
};

// Creates the registry state and spawns the publisher task on `runtime` (the core's when none).
// Gives the started publisher's identity for caps_publisher_stop; 0 when a publisher or a registry
// state exists already (nothing started).
std::uint64_t caps_publisher_start(const ctx::RuntimeHandle& runtime);
// Ends the publisher `id` names when it is the running one: its queue closes (pending re-check
// replies are cancelled), the task ends after its current step and the registry state goes. Waits
// for the task up to `bound`; false when it did not end in time (it then ends on its own, reaching
// nothing of the caller). Nothing to stop: true.
bool caps_publisher_stop(std::uint64_t id, std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace velorn::core::link::caps_registry
