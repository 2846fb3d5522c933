// Connecting to a device and accepting a session a peer created. The connecting side creates the
// session at the service, copes with one that already exists, reads it back, checks the peer's key,
// waits (bounded) for the peer's acceptance and starts the session as initiator; the accepting side
// checks the session still waits for it, its own key and the peer's, accepts at the service and
// starts the session as answerer.
// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include "core/src/link/connect/connect.hpp"

#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/connect/session_registry.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};
inline constexpr log::Target k_connect_api_log{"core::link::api"};

Result<void> fail_code(std::string code) { return fail(std::move(code)); }

// The service's refusal of the first create, as the caller sees it.
std::string mapped_create_code(const std::string& code) {
    if (code == "offline") return "peer_offline";
    if (code == "link_disabled") return "not_allowed";
    return code;
}

// The service's states of a session its peer has accepted.
bool session_state_ready(const std::string& state) { return state == "active" || state == "accepted"; }

// Ends a session at the service; the outcome does not matter.
boost::asio::awaitable<void> end_quietly(const api::LinkApiClient& client, std::string session_id,
                                         std::string reason) {
    auto ended = co_await api::link_api_end_session(client, std::move(session_id), std::move(reason));
    (void)ended;
}

// Waits for the peer's acceptance at most `wait`: none when the wait ran out or ended unanswered.
boost::asio::awaitable<std::optional<AcceptAnswer>> wait_accept(ctx::Pending<AcceptAnswer> waiter,
                                                                const Clock& clock, std::chrono::milliseconds wait) {
    ctx::Completer<void> done;
    auto settled = done.pending();
    auto shared = std::make_shared<ctx::Completer<void>>(std::move(done));
    waiter.on_ready([shared](const ctx::Joined<AcceptAnswer>&) { shared->set(); });
    const auto deadline = clock.now() + wait;
    const bool answered = co_await ctx::wait_until(settled, clock, deadline);
    if (!answered || !waiter.is_ready()) co_return std::nullopt;
    auto value = waiter.join();  // ready: does not block
    if (!value) co_return std::nullopt;  // the waiter was dropped without an answer
    co_return std::optional<AcceptAnswer>(std::move(*value));
}

// Waits (bounded) for the device's ending session to leave the registry; false when it stayed.
boost::asio::awaitable<bool> wait_gone(const std::shared_ptr<SessionRegistry>& registry,
                                       const std::string& session_id) {
    const auto& clock = registry->clock();
    // Held across the wait: given up, its waiter goes with it.
    const auto removal = registry->when_removed(session_id);
    auto waiting = ctx::wait_until(removal.pending(), clock, clock.now() + registry->env().timings.closing_wait);
    co_return co_await std::move(waiting);
}

boost::asio::awaitable<Result<void>> lan_fallback(const std::shared_ptr<SessionRegistry>& registry,
                                                  std::int64_t device_id) {
    const auto& lan = registry->env().lan_direct_connect;
    if (lan && co_await lan(device_id)) co_return Result<void>{};
    co_return fail_code("server_unreachable");
}

boost::asio::awaitable<Result<void>> start(std::shared_ptr<SessionRegistry> registry, StartRequest request) {
    if (!registry->env().start_session) co_return fail_code("not_in_build");
    // Starter and arguments taken first: inside a co_await, g++ 12 evaluated the moved registry
    // argument before the callee read through it.
    const auto starter = registry->env().start_session;
    auto started = starter(registry, std::move(request));
    co_return co_await std::move(started);
}

// From the created session on: read it back, check the key, wait for acceptance, start.
boost::asio::awaitable<Result<void>> run_created(std::shared_ptr<SessionRegistry> registry, ApiAccess access,
                                                 std::int64_t device_id, api::SessionCreated created) {
    const std::string sid = created.session_id;
    auto waiter = registry->add_accept_waiter(sid);

    auto info = co_await api::link_api_get_session(access.client, sid);
    if (!info) {
        registry->remove_accept_waiter(sid);
        co_await end_quietly(access.client, sid, "error");
        co_return fail_code(info.error().code);
    }
    auto peer = registry->env().peer_check(*info, device_id, std::nullopt);
    if (!peer) {
        registry->remove_accept_waiter(sid);
        co_await end_quietly(access.client, sid, peer.error().code);
        co_return fail_code(peer.error().code);
    }

    // Only a session waiting for the peer or one it accepted goes on; any other word (ended,
    // rejected, unknown) is not started.
    if (info->state != "pending" && !session_state_ready(info->state)) {
        registry->remove_accept_waiter(sid);
        k_log.emit(log::Level::info, "link {}: oturum durumu {}, başlatılmadı", sid, info->state);
        co_await end_quietly(access.client, sid, "error");
        co_return fail_code("ended");
    }
    if (info->state == "pending" && !registry->take_early_accept(sid)) {
        auto answer = co_await wait_accept(waiter, registry->clock(), registry->env().timings.accept_wait);
        registry->remove_accept_waiter(sid);
        if (!answer) {
            co_await end_quietly(access.client, sid, "timeout");
            co_return fail_code("peer_offline");
        }
        if (*answer) co_return fail_code(session::peer_failure_code(**answer));
    }
    registry->remove_accept_waiter(sid);

    StartRequest request{access.client, access.device_id, std::move(*info), connection_of(created),
                         std::move(*peer), true};
    co_return co_await start(std::move(registry), std::move(request));
}

}  // namespace

bool link_error_is_transient(std::string_view code) {
    return code == "server_error" || code == "not_ready" || code == "network" || code == "timeout";
}

boost::asio::awaitable<Result<void>> link_connect_device(std::shared_ptr<SessionRegistry> registry,
                                                         std::int64_t device_id) {
    if (!registry) co_return fail_code("not_ready");
    registry->remove_no_auto_connect(device_id);
    co_return co_await link_connect_guarded(std::move(registry), device_id);
}

boost::asio::awaitable<Result<void>> link_ensure_session(std::shared_ptr<SessionRegistry> registry,
                                                         std::int64_t device_id) {
    if (registry) registry->remove_no_auto_connect(device_id);
    if (!registry) co_return fail_code("not_ready");
    co_return co_await link_connect_guarded(std::move(registry), device_id);
}

boost::asio::awaitable<Result<void>> link_connect_guarded(std::shared_ptr<SessionRegistry> registry,
                                                          std::int64_t device_id) {
    if (registry->live(device_id)) co_return Result<void>{};
    auto guard = registry->try_connecting(device_id);
    // Another connect, warm-up or accept owns the device; its outcome shows in the session state.
    if (!guard) co_return Result<void>{};
    // A session still ending is let go first: the service would name it as the existing one.
    if (auto ending = registry->session_for(device_id); ending && ending->closing())
        if (!co_await wait_gone(registry, ending->session_id())) co_return fail_code("timeout");
    co_return co_await link_connect_run(registry, device_id);
}

boost::asio::awaitable<Result<void>> link_connect_run(std::shared_ptr<SessionRegistry> registry,
                                                      std::int64_t device_id) {
    auto access = registry->env().api_access ? registry->env().api_access()
                                             : api::LinkApiResult<ApiAccess>(api::link_fail("not_ready"));
    if (!access) co_return co_await lan_fallback(registry, device_id);
    if (registry->count_live() >= k_max_live_sessions) co_return fail_code("too_many");

    auto created = co_await api::link_api_create_session(access->client, device_id);
    if (created) co_return co_await run_created(registry, std::move(*access), device_id, std::move(*created));

    const auto& refusal = created.error();
    if (refusal.code == "exists") {
        if (!refusal.session_id) co_return fail_code("exists");
        const std::string existing = *refusal.session_id;
        if (registry->device_of(existing)) {
            // A live session of ours already; one that is ending is waited for and replaced.
            auto ending = registry->session_for(device_id);
            if (!ending || ending->session_id() != existing || !ending->closing()) co_return Result<void>{};
            if (!co_await wait_gone(registry, existing)) co_return fail_code("timeout");
        }
        auto info = co_await api::link_api_get_session(access->client, existing);
        if (!info) co_return fail_code(info.error().code);
        // Only a session with the device asked for is joined or replaced; another device's is left alone.
        if (info->peer_device_id != device_id) co_return fail_code("not_member");
        if (info->role == "b" && info->state == "pending")
            co_return co_await link_accept_session(registry, std::move(*access), std::move(*info), std::nullopt);
        co_await end_quietly(access->client, existing, "replaced");
        auto again = co_await api::link_api_create_session(access->client, device_id);
        if (!again) co_return fail_code(again.error().code);
        co_return co_await run_created(registry, std::move(*access), device_id, std::move(*again));
    }
    if (link_error_is_transient(refusal.code)) {
        registry->server_reachable.store(false);
        co_return co_await lan_fallback(registry, device_id);
    }
    co_return fail_code(mapped_create_code(refusal.code));
}

boost::asio::awaitable<void> link_warm_up(std::shared_ptr<SessionRegistry> registry, std::int64_t device_id) {
    if (registry->live(device_id)) co_return;
    auto guard = registry->try_connecting(device_id);
    if (!guard) co_return;
    auto outcome = co_await link_connect_run(registry, device_id);
    if (!outcome) k_log.emit(log::Level::info, "link ısıtma {}: {}", device_id, outcome.error().code);
}

boost::asio::awaitable<Result<void>> link_accept_session(std::shared_ptr<SessionRegistry> registry,
                                                         ApiAccess access, api::SessionInfo info,
                                                         std::optional<std::string> expected_fp) {
    if (info.role != "b") co_return fail_code("not_member");
    if (registry->device_of(info.session_id)) co_return Result<void>{};
    const std::string sid = info.session_id;
    // Only a session waiting for this device is accepted; any other word is ended as the creating
    // side ends it.
    if (info.state != "pending") {
        k_log.emit(log::Level::info, "link {}: oturum durumu {}, başlatılmadı", sid, info.state);
        co_await end_quietly(access.client, sid, "error");
        co_return fail_code("ended");
    }
    // The connecting side's bound holds here too: each device the hub brings a request of would
    // otherwise have one more peer connection built. A device holding one of them replaces it; the
    // place of any other is held until its session is entered, so accepts at once cannot pass it.
    const bool replaces = registry->live(info.peer_device_id);
    const auto place = replaces ? std::optional<SessionRegistry::LivePlace>() : registry->try_live_place(info.peer_device_id);
    if (!replaces && !place) {
        auto rejected = co_await api::link_api_reject_session(access.client, sid, "too_many");
        (void)rejected;
        co_return fail_code("too_many");
    }

    auto loading = identity_off_runtime(registry->env(), access.device_id);
    auto own = co_await std::move(loading);
    if (!own) {
        auto rejected = co_await api::link_api_reject_session(access.client, sid, "peer_not_ready");
        (void)rejected;
        co_return fail_code(own.error().code);
    }
    auto peer = registry->env().peer_check(info, info.peer_device_id, expected_fp);
    if (!peer) {
        auto rejected = co_await api::link_api_reject_session(access.client, sid, peer.error().code);
        (void)rejected;
        co_return fail_code(peer.error().code);
    }
    auto accepted = co_await api::link_api_accept_session(access.client, sid);
    if (!accepted) {
        // The write budget stopped the accept: the connecting side hears the code at once rather than
        // waiting out its acceptance time.
        if (accepted.error().code == "rate_limited") {
            auto rejected = co_await api::link_api_reject_stopped_accept(access.client, sid);
            if (!rejected) k_connect_api_log.emit(log::Level::info, "link {}: ret gönderilemedi: {}", sid,
                                                  rejected.error().code);
        }
        co_return fail_code(accepted.error().code);
    }

    StartRequest request{access.client, access.device_id, std::move(info), connection_of(*accepted),
                         std::move(*peer), false};
    co_return co_await start(std::move(registry), std::move(request));
}

namespace {

boost::asio::awaitable<Result<void>> incoming_request(std::shared_ptr<SessionRegistry> registry,
                                                      std::string session_id, std::string key_fingerprint,
                                                      std::int64_t device_id) {
    auto access = registry->env().api_access ? registry->env().api_access()
                                             : api::LinkApiResult<ApiAccess>(api::link_fail("not_ready"));
    if (!access) co_return fail_code(access.error().code);
    auto info = co_await api::link_api_get_session(access->client, session_id);
    if (!info) co_return fail_code(info.error().code);
    if (info->peer_device_id != device_id) co_return fail_code("not_member");
    co_return co_await link_accept_session(std::move(registry), std::move(*access), std::move(*info),
                                           std::move(key_fingerprint));
}

}  // namespace

boost::asio::awaitable<void> link_incoming_request_task(std::shared_ptr<SessionRegistry> registry,
                                                        std::string session_id, std::string key_fingerprint,
                                                        std::int64_t device_id) {
    auto guard = registry->try_connecting(device_id);
    if (!guard) co_return;
    auto outcome = co_await incoming_request(registry, std::move(session_id), std::move(key_fingerprint), device_id);
    if (!outcome)
        k_log.emit(log::Level::info, "link: gelen bağ {} reddedildi/başarısız: {}", device_id, outcome.error().code);
}

}  // namespace velorn::core::link::connect
