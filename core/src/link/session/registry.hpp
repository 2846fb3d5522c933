#pragma once
// The process-wide link state: the live link of each peer device, the installed capability probes
// and the cache of this device's newest capability record. Each part has its own lock, held only for
// the table operation (never across I/O, never while a probe runs).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/link/caps_registry/caps_record.hpp"
#include "core/src/link/caps_registry/probe.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::session {

class LinkState {
public:
    // Live links, at most one per device: the session module enters a link when it comes up and
    // takes it out when it closes (only if it is still the one entered).
    void insert_live(std::int64_t device_id, std::shared_ptr<LinkHandle> link);
    void remove_live(std::int64_t device_id, const LinkHandle* link);
    // Enters the link only when the device has none: false leaves the table as it was.
    bool insert_live_if_absent(std::int64_t device_id, std::shared_ptr<LinkHandle> link);
    // A new reference to the device's live link (valid after the link left the table), or none.
    std::shared_ptr<LinkHandle> live(std::int64_t device_id) const;
    // Calls `visit` with every live link in device order, under the table's lock: `visit` only reads.
    void for_each_live(const std::function<void(const LinkHandle&)>& visit) const;
    // New references to every live link in device order, taken under the table's lock.
    std::vector<std::shared_ptr<LinkHandle>> live_links() const;

    // Capability probes in installation order.
    void add_probe(std::shared_ptr<caps_registry::CapProbe> probe);
    std::vector<std::shared_ptr<caps_registry::CapProbe>> probes() const;

    // This device's newest record.
    void cache_local_record(caps_registry::CapsRecord record);
    std::optional<caps_registry::CapsRecord> cached_local_record() const;

private:
    mutable std::mutex m_live_mutex;
    std::map<std::int64_t, std::shared_ptr<LinkHandle>> m_live;
    mutable std::mutex m_probe_mutex;
    std::vector<std::shared_ptr<caps_registry::CapProbe>> m_probes;
    mutable std::mutex m_cache_mutex;
    std::optional<caps_registry::CapsRecord> m_local_record;
};

// The process-wide link state, created on first use.
std::shared_ptr<LinkState> session_registry();

// The device's live link in `state`, or none. Never waits on I/O.
std::shared_ptr<LinkHandle> live_session_for_device(const LinkState& state, std::int64_t device_id);
// The same on the process-wide state, for modules that take a look-up callback.
std::shared_ptr<LinkHandle> files_session_lookup(std::int64_t device_id);

enum class ConsentDecision : std::uint8_t { Granted = 1, Refused = 2 };

// Tells the peer's live link how its request for a channel kind was decided (one consent record on
// the control channel). Without a live link nothing is sent; a failed send is dropped.
void session_notify_consent(std::int64_t device_id, std::uint8_t channel_kind, ConsentDecision decision);
void session_notify_consent(LinkState& state, std::int64_t device_id, std::uint8_t channel_kind,
                            ConsentDecision decision);

// The screen sender's question: the device's live link's media sender and path; no sender and 254
// when the device has no live link or the link carries no media.
inline constexpr std::uint8_t k_path_no_media = 254;
struct MediaRoute {
    std::shared_ptr<media_tx::MediaSender> sender;
    std::uint8_t path = k_path_no_media;  // else the PathCode byte (255 while not settled)
};
MediaRoute link_media_sender_for_device(const LinkState& state, std::int64_t device_id);
MediaRoute link_media_sender_for_device(std::int64_t device_id);

}  // namespace velorn::core::link::session
