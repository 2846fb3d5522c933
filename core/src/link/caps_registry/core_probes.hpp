#pragma once
// The core library's capability probes: UDP and TCP for the transports, the LAN-direct state, drive
// sharing, and the fixed states of the features this build does not have.

#include <memory>
#include <optional>
#include <string>

#include "core/src/link/caps_registry/probe.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::caps_registry {

// A probe that always answers one state.
class FixedCapProbe final : public CapProbe {
public:
    FixedCapProbe(Cap cap, CapKey key) : m_cap(std::move(cap)), m_key(key) {}
    CapKey feature() const override { return m_key; }
    Cap probe(const ProbeContext&) override { return m_cap; }

private:
    Cap m_cap;
    CapKey m_key;
};

// What the service last said about relaying (TURN) for this device's sessions.
struct TurnState {
    bool on = false;
    std::optional<std::string> reason;  // why not, when the service said
};
// The transport_rtc state: "udp_blocked" with the error when no UDP socket could be bound; else
// supported with the stack and candidate order, and, when TURN availability is known, "turn" ("on"
// or "off") with "turnReason" when relaying is off for a stated reason.
Cap transport_rtc_cap(const std::optional<std::string>& udp_error, const std::optional<TurnState>& turn);
// Binds a UDP socket to 0.0.0.0:0 and asks the session registry for the TURN availability.
Cap transport_rtc_probe_once();
// Binds a TCP listener to 0.0.0.0:0: supported with the bulk framing, else "tcp_listen_failed".
Cap transport_lan_bulk_probe_once();

// The LAN-direct service's state once it runs; "lan_direct_waiting" until then.
void set_lan_direct_status(std::optional<Cap> cap);

Cap not_in_build_cap();

// Appends the core probes in their fixed order (transports, drive sharing, the features not built)
// and registers the core channel services with the process-wide link context.
void caps_registry_init(session::LinkState& state);

}  // namespace velorn::core::link::caps_registry
