#include "core/src/link/consent/tracking.hpp"

#include "core/src/base/clock.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/consent/check.hpp"
#include "core/src/link/consent/kinds.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/consent/revoke.hpp"

namespace velorn::core::link::consent {
namespace {

class TrackingHandler final : public session::ChanHandler {
  public:
    TrackingHandler(std::unique_ptr<session::ChanHandler> inner, session::PeerRecord peer,
                    audit::ConsentScope scope, std::uint8_t kind)
        : m_inner(std::move(inner)), m_peer(std::move(peer)), m_scope(scope), m_kind(kind) {}

    // A channel that never closed leaves the ledger without a record.
    ~TrackingHandler() override {
        if (m_registered) consent_remove(m_id);
    }

    std::uint8_t kind() const override { return m_inner->kind(); }

    void on_open(const session::ChanContext& context) override {
        // An emergency stop since the gate's check: the stop's list does not hold this channel, so it
        // is refused here and its service never starts.
        const auto id = consent_add(m_peer, m_scope, m_kind, context.channel, context.link);
        if (!id) {
            m_withdrawn = true;
            (void)ctx::core_spawn_blocking([link = context.link, channel = context.channel] {
                consent_close_withdrawn(link, channel, k_code_paused);
            });
            return;
        }
        m_id = *id;
        m_registered = true;
        // A grant withdrawn after the gate's check (while the service accepted or the line came up)
        // found nothing in the ledger to close; one withdrawn from now on finds this entry. The service
        // never starts, and the close is made off this call (the session holds the channel in it).
        if (const auto code = consent_withdrawn_code(m_peer.device_id, m_kind, context.link.lock().get())) {
            m_withdrawn = true;
            m_registered = false;
            if (consent_remove(m_id)) {  // else the withdrawal's own sweep took it and closes it
                consent_audit_withdrawal();
                (void)ctx::core_spawn_blocking(
                    [link = context.link, channel = context.channel, code = *code] {
                        consent_close_withdrawn(link, channel, code);
                    });
            }
            return;
        }
        m_inner->on_open(context);
    }

    chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (m_withdrawn) return chan::chan_fail(chan::ChanError::closed());
        return m_inner->on_message(body, codec);
    }
    chan::ChanResult<void> on_frame(std::vector<std::uint8_t> framed) override {
        if (m_withdrawn) return chan::chan_fail(chan::ChanError::closed());
        return m_inner->on_frame(std::move(framed));
    }

    void on_close(const session::CloseCause& cause) override {
        if (m_registered) {
            m_registered = false;
            // Whoever removed the entry first (emergency stop, revocation) wrote its own record.
            if (auto entry = consent_remove(m_id)) {
                audit::AuditRecord r;
                r.at = static_cast<std::uint64_t>(SystemClock::instance().unix_millis());
                r.event = "chan_close";
                r.device_id = entry->peer.device_id;
                r.name = cut_chars(entry->peer.name, 80);
                r.scope = entry->scope;
                r.purpose = entry->kind;
                r.reason = close_reason_text(cause);
                audit::audit_link_event(std::move(r));
            }
        }
        m_inner->on_close(cause);
    }
    void on_closing(const session::CloseCause& cause) override { m_inner->on_closing(cause); }

  private:
    std::unique_ptr<session::ChanHandler> m_inner;
    session::PeerRecord m_peer;
    audit::ConsentScope m_scope;
    std::uint8_t m_kind;
    bool m_registered = false;
    bool m_withdrawn = false;  // the grant went before the open: nothing reaches the service
    std::uint64_t m_id = 0;
};

class TrackingService final : public session::ChannelService {
  public:
    TrackingService(std::shared_ptr<session::ChannelService> inner, audit::ConsentScope scope)
        : m_inner(std::move(inner)), m_scope(scope) {}

    std::uint8_t kind() const override { return m_inner->kind(); }

    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(
        const session::PeerRecord& peer, std::string_view label) override {
        return track(m_inner->accept(peer, label), peer);
    }
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept_keyed(
        const session::PeerRecord& peer, const session::PeerKey& key, std::string_view label) override {
        return track(m_inner->accept_keyed(peer, key, label), peer);
    }
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept_on(
        const session::PeerRecord& peer, const session::PeerKey& key, const std::shared_ptr<session::LinkHandle>& link,
        std::string_view label) override {
        return track(m_inner->accept_on(peer, key, link, label), peer);
    }
    // Where the wrapped service's accept runs stays its own word: one that waits (the input service's
    // admission) is asked off the runtime's workers.
    session::AcceptRuns accept_runs() const override { return m_inner->accept_runs(); }
    std::optional<std::size_t> peer_open_max() const override { return m_inner->peer_open_max(); }
    // The wrapped service's lines are read where it says (the input lines on the KVM worker): read on
    // the core runtime, each input frame cost one more thread wake from the WebRTC thread to the loop.
    ctx::RuntimeHandle reader_runtime() const override { return m_inner->reader_runtime(); }

  private:
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> track(
        std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> handler,
        const session::PeerRecord& peer) {
        if (!handler) return handler;
        return std::make_unique<TrackingHandler>(std::move(*handler), peer, m_scope, m_inner->kind());
    }

    std::shared_ptr<session::ChannelService> m_inner;
    audit::ConsentScope m_scope;
};

}  // namespace

void consent_attach_session(session::LinkContext& context) {
    for (std::uint8_t kind = session::k_chan_kind_first; kind <= session::k_chan_kind_last; ++kind) {
        const auto rule = kind_rule(kind);
        if (!rule) continue;  // bulk
        auto service = context.service(kind);
        if (!service) continue;
        context.register_service(std::make_shared<TrackingService>(std::move(service), rule->scope));
    }
    context.set_gate(std::make_shared<ConsentGate>());
}

}  // namespace velorn::core::link::consent
