// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/connect/hub_in.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/hub_event.hpp"
#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};

using Outcome = boost::asio::awaitable<Result<void>>;

Outcome on_accepted(SessionRegistry& registry, const session::HubSessionAccepted& e) {
    if (!registry.answer_accept_waiter(e.session_id, std::nullopt)) registry.remember_early_accept(e.session_id);
    co_return Result<void>{};
}

Outcome on_ended(SessionRegistry& registry, const session::HubSessionEnded& e) {
    registry.answer_accept_waiter(e.session_id, e.reason);
    registry.drop_early(e.session_id);
    auto device = registry.device_of(e.session_id);
    if (!device) co_return Result<void>{};
    if ((e.reason == "revoked" || e.reason == "key_changed") && registry.env().peer_revoked)
        registry.env().peer_revoked(*device);
    auto s = registry.session_for(*device);
    if (s && s->session_id() == e.session_id) co_await s->close(CloseCause::session_ended(e.reason));
    co_return Result<void>{};
}

Outcome on_signal(SessionRegistry& registry, const session::HubSignal& e) {
    auto device = registry.device_of(e.session_id);
    auto sig = signal::sig_from_payload(e.payload);
    if (!sig) co_return fail("bad_signal");
    if (!device) {
        // Kept with its sender: the replay checks it against the session's peer.
        (void)registry.store_early_signal(e.session_id, e.from_device_id, std::move(*sig),
                                          co_await boost::asio::this_coro::executor);
        co_return Result<void>{};
    }
    if (*device != e.from_device_id) co_return fail("not_member");
    auto s = registry.session_for(*device);
    if (!s) co_return Result<void>{};
    // A replaced session's late signal would be taken for the newer session's own.
    if (s->session_id() != e.session_id) {
        k_log.emit(log::Level::info, "link sinyal: {} yerini yenisine bıraktı, sinyal atıldı", e.session_id);
        co_return Result<void>{};
    }
    auto applied = co_await s->apply_signal(std::move(*sig));
    if (!applied) k_log.emit(log::Level::info, "link sinyal: {}", applied.error().to_text());
    co_return Result<void>{};
}

Outcome on_signal_failed(SessionRegistry& registry, const session::HubSignalFailed& e) {
    const std::string_view code = session::hub_signal_failure_code(e.error);
    k_log.emit(log::Level::info, "link: LinkSignal başarısız ({})", code);
    if (code != "ended" && code != "not_member") co_return Result<void>{};
    auto device = registry.device_of(e.session_id);
    if (!device) co_return Result<void>{};
    // A replaced session's late report concerns that session only, not the device's newer one.
    auto s = registry.session_for(*device);
    if (!s || s->session_id() != e.session_id) co_return Result<void>{};
    const auto state = s->state();
    if (state == SessionState::Ready || state == SessionState::WsFallback) co_return Result<void>{};
    co_await s->close(CloseCause::session_ended(std::string(code)));
    co_return Result<void>{};
}

// The request's task, holding its place in the gate until it ends.
boost::asio::awaitable<void> incoming_in_slot(IncomingGate::Slot slot, std::shared_ptr<SessionRegistry> registry,
                                              std::string session_id, std::string key_fingerprint,
                                              std::int64_t device_id) {
    co_await link_incoming_request_task(std::move(registry), std::move(session_id), std::move(key_fingerprint),
                                        device_id);
    (void)slot;
}

Outcome on_handed(const session::HubIn& message) {
    if (!session::link_dispatch_hub_event(message) && message.event != "LinkCapsNudge")
        k_log.emit(log::Level::debug, "link: {}", message.event);
    co_return Result<void>{};
}

}  // namespace

boost::asio::awaitable<Result<void>> link_signal_in(std::shared_ptr<SessionRegistry> registry,
                                                    session::HubIn message) {
    if (!registry) co_return fail("not_ready");
    auto parsed = session::hub_event_parse(message);
    if (auto* problem = std::get_if<std::string>(&parsed)) co_return fail(*problem);
    auto& event = std::get<session::HubEvent>(parsed);

    if (auto* e = std::get_if<session::HubSessionRequest>(&event)) {
        auto slot = registry->incoming().try_enter(e->session_id);
        if (!slot) {
            k_log.emit(log::Level::info, "link: gelen bağ isteği {} atıldı (işlenmekte ya da sınır dolu)",
                       e->session_id);
            co_return Result<void>{};
        }
        ctx::core_spawn(incoming_in_slot(std::move(*slot), registry, e->session_id, e->from_key_fingerprint,
                                         e->from_device_id));
        co_return Result<void>{};
    }
    if (auto* e = std::get_if<session::HubSessionAccepted>(&event)) co_return co_await on_accepted(*registry, *e);
    if (auto* e = std::get_if<session::HubSessionEnded>(&event)) co_return co_await on_ended(*registry, *e);
    if (auto* e = std::get_if<session::HubSignal>(&event)) co_return co_await on_signal(*registry, *e);
    if (auto* e = std::get_if<session::HubSignalFailed>(&event)) co_return co_await on_signal_failed(*registry, *e);
    if (std::holds_alternative<session::HubChannelRequest>(event) || std::holds_alternative<session::HubCapsNudge>(event))
        co_return co_await on_handed(message);
    co_return Result<void>{};  // the unattended notices
}

}  // namespace velorn::core::link::connect
