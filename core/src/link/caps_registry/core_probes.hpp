#pragma once
// The core library's capability probes: UDP and TCP for the transports, the LAN-direct state, drive
// sharing, and the fixed states of the features this build does not have.

#include <memory>
#include <optional>

#include "core/src/link/caps_registry/probe.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::caps_registry {

// A probe that always answers one state.
class FixedCapProbe final : public CapProbe {
public:
    FixedCapProbe(Cap cap, CapKey key) : m_cap(std::move(cap)), m_key(key) {}
    CapKey feature() const override { return m_key; }
    Cap probe(const PlatformInfo&, const HostContext&) override { return m_cap; }

private:
    Cap m_cap;
    CapKey m_key;
};

// Binds a UDP socket to 0.0.0.0:0: supported with the stack and candidate order, else "udp_blocked".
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
