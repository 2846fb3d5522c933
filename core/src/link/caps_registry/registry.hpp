#pragma once
// The capability registry: this device's record with the failures seen in use laid over it, the
// failure table that keeps one failure from being reported again within 60 seconds, and the state it
// shares with the publisher (request queue, publish status, last published payload, device list
// cache) and the peer-change listener. The registry state exists once the publisher started; before
// that publish requests are dropped and failures only reach the front end as "link:fail".
//
// Every member has its own lock; no operation holds two, and none is held while probes run, events
// go out or the listener is called.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"
#include "core/src/link/caps_registry/device_entry.hpp"

namespace velorn::core::link::caps_registry {

// A failure seen in use.
struct FeatureFailure {
    std::optional<std::int64_t> device_id;
    Cap cap;
    bool remote = false;
    CapKey feature = CapKey::TransportRtc;
};

// Re-check: probe again, first forgetting the observations of `keys` (none: nothing; empty: all).
struct RecheckRequest {
    std::shared_ptr<ctx::Completer<CapsRecord>> reply;  // shared so the request stays copyable
    std::optional<std::vector<CapKey>> keys;
    bool fresh = false;
};
struct LocalChangedRequest {};
// The service's copy of this device's record is out of date: publish even when nothing changed.
// `credentials`: the service credentials changed (a sign-in), so a wait owed to their absence ends.
struct RepublishRequest {
    bool credentials = false;
};
using PublishRequest = std::variant<RecheckRequest, LocalChangedRequest, RepublishRequest>;

struct PublishStatus {
    std::string state = "idle";
    std::optional<std::int64_t> at;
    std::optional<std::string> error;
    bool operator==(const PublishStatus&) const = default;
};

class PeerChangeListener {
public:
    virtual ~PeerChangeListener() = default;
    // Called with no registry lock held, from the publisher task or a device list fetch.
    virtual void peer_changed(std::int64_t device_id) = 0;
};

struct DeviceCache {
    std::chrono::steady_clock::time_point fetched;
    std::vector<DeviceEntry> devices;
};

// The unbounded request queue: senders never wait; the publisher is the only receiver.
class RequestQueue {
public:
    // False (request dropped) once closed.
    bool push(PublishRequest request);
    bool closed() const;
    std::optional<PublishRequest> pop();
    // A wake for the next push; take it before checking the queue.
    ctx::Pending<void> next_push();
    // Drops what is queued, refuses later requests and wakes the receiver.
    void close();

private:
    mutable std::mutex m_mutex;
    std::deque<PublishRequest> m_items;
    bool m_closed = false;
    ctx::WakeSignal m_wake;
};

class RegistryState {
public:
    explicit RegistryState(const Clock& clock) : m_clock(clock) {}

    const Clock& clock() const { return m_clock; }
    RequestQueue& queue() { return m_queue; }

    void overlay_set(CapKey key, Cap cap);
    // None: forget nothing; empty: everything; else those keys.
    void overlay_forget(const std::optional<std::vector<CapKey>>& keys);
    CapsMap overlay() const;

    PublishStatus status() const;
    void set_status(std::string state, std::optional<std::int64_t> at, std::optional<std::string> error);

    std::optional<nlohmann::json> published() const;
    void set_published(nlohmann::json payload);

    std::optional<DeviceCache> devices() const;
    // Stores the new list and gives back the previous one.
    std::optional<DeviceCache> replace_devices(DeviceCache cache);

    // True when (feature, device, side, code) was not reported in the last 60 seconds; records it.
    bool table_update(CapKey key, std::optional<std::int64_t> device_id, bool remote, const Cap& cap);

private:
    const Clock& m_clock;
    RequestQueue m_queue;
    mutable std::mutex m_overlay_mutex;
    CapsMap m_overlay;
    mutable std::mutex m_status_mutex;
    PublishStatus m_status;
    mutable std::mutex m_payload_mutex;
    std::optional<nlohmann::json> m_published;
    mutable std::mutex m_devices_mutex;
    std::optional<DeviceCache> m_devices;
    std::mutex m_table_mutex;
    std::map<std::tuple<CapKey, std::optional<std::int64_t>, bool, std::string>,
             std::chrono::steady_clock::time_point>
        m_table;
};

// The process-wide state; none before caps_registry_start.
std::shared_ptr<RegistryState> caps_registry_state();
// Creates it (with `clock`) when it does not exist; true when this call created it.
bool caps_registry_start(const Clock& clock = SystemClock::instance());
// Closes `state`'s queue and, when it is the process-wide state, removes it: a later start creates
// a new one.
void caps_registry_stop(const std::shared_ptr<RegistryState>& state);

void caps_set_peer_listener(std::shared_ptr<PeerChangeListener> listener);
std::shared_ptr<PeerChangeListener> caps_peer_listener();

// This device's record: the cached one, else a fresh probe run cached (observations laid over the
// returned copy).
CapsRecord caps_local_snapshot();
void caps_apply_observed(CapsRecord& record);
// This device's changed state (remote false): overlay, cached record, a publish request, "link:caps";
// always "link:fail".
void caps_apply_change(CapKey key, Cap cap, std::optional<std::int64_t> device_id, bool remote);
void caps_note_feature_failure(FeatureFailure failure);
bool caps_table_update(CapKey key, std::optional<std::int64_t> device_id, bool remote, const Cap& cap);
void caps_request_publish(PublishRequest request);
void caps_set_publish_status(std::string state, std::optional<std::int64_t> at, std::optional<std::string> error);
// {"link": record} fitted to the size limit, or {}.
nlohmann::ordered_json caps_self_json();

// "link:fail" {feature, deviceId, side, cap}.
void emit_link_fail(const FeatureFailure& failure);

}  // namespace velorn::core::link::caps_registry
