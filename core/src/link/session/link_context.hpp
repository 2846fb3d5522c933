#pragma once
// The process-wide table every session consults when the peer opens a channel: the channel service
// of each kind (who accepts channels of that kind) and the channel gate (consent) asked first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::core::link::session {

// Where a service's accept runs: on the session's task, or, for one whose decision waits on another
// thread (a controller's answer), on the blocking pool while the session's task awaits it.
enum class AcceptRuns : std::uint8_t { Inline, Blocking };

class ChannelService {
  public:
    virtual ~ChannelService() = default;
    virtual std::uint8_t kind() const = 0;
    // The handler of a new channel the peer opened, or why it is refused. Called on a runtime worker,
    // or on a blocking-pool thread when accept_runs() says Blocking.
    virtual std::expected<std::unique_ptr<ChanHandler>, caps_registry::Cap> accept(
        const PeerRecord& peer, std::string_view label) = 0;
    // As accept, with the key the peer proved when its session came up (the one the gate checked).
    // Services that decide by the peer's key override it.
    virtual std::expected<std::unique_ptr<ChanHandler>, caps_registry::Cap> accept_keyed(
        const PeerRecord& peer, const PeerKey& key, std::string_view label) {
        (void)key;
        return accept(peer, label);
    }
    // As accept_keyed, with the session the channel arrived on; what the session calls. Services whose
    // channel works through that session's own parts (its media sender) override it, since the
    // device's live session may be another one by now.
    virtual std::expected<std::unique_ptr<ChanHandler>, caps_registry::Cap> accept_on(
        const PeerRecord& peer, const PeerKey& key, const std::shared_ptr<LinkHandle>& link, std::string_view label) {
        (void)link;
        return accept_keyed(peer, key, label);
    }
    virtual AcceptRuns accept_runs() const { return AcceptRuns::Inline; }
    // How many channels of this kind the peer may have open (or being accepted) on one session at
    // once; past it a request is refused busy. None: no bound of the kind's own.
    virtual std::optional<std::size_t> peer_open_max() const { return std::nullopt; }
    // Where the reader of a data-channel line of this kind runs; none: the session's runtime. A kind
    // whose frames go to a consumer on a one-thread runtime names it, so a received frame reaches the
    // consumer with one hand-off from the stack's thread.
    virtual ctx::RuntimeHandle reader_runtime() const { return {}; }
};

class ChannelGate {
  public:
    virtual ~ChannelGate() = default;
    // None lets the channel open; a code refuses it with that close code. Never waits.
    virtual std::optional<std::uint8_t> check(const PeerRecord& peer, const PeerKey& key,
                                              std::uint8_t kind) = 0;
    // As check, for a channel arriving on `link` (the session itself, not the device's current one).
    virtual std::optional<std::uint8_t> check_on(const PeerRecord& peer, const PeerKey& key, std::uint8_t kind,
                                                 const LinkHandle&) {
        return check(peer, key, kind);
    }
};

class LinkContext {
  public:
    // Registers under the kind the service reports, replacing an earlier service of that kind.
    void register_service(std::shared_ptr<ChannelService> service);
    std::shared_ptr<ChannelService> service(std::uint8_t kind) const;
    void set_gate(std::shared_ptr<ChannelGate> gate);
    std::shared_ptr<ChannelGate> gate() const;

  private:
    mutable std::mutex m_mutex;
    std::map<std::uint8_t, std::shared_ptr<ChannelService>> m_services;
    std::shared_ptr<ChannelGate> m_gate;
};

// The process-wide context, created on first use.
std::shared_ptr<LinkContext> link_context();

}  // namespace velorn::core::link::session
