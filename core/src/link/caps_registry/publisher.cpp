#include "core/src/link/caps_registry/publisher.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <future>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/self_record.hpp"
#include "core/src/link/caps_registry/device_list.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/caps_registry/record_json.hpp"
#include "core/src/link/session/identity.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::caps_registry {
namespace {

constexpr log::Target k_log{"core::link::caps_registry"};
constexpr std::chrono::seconds k_max_backoff{600};

const ctx::Emitter& publisher_emitter() {
    static const ctx::Emitter e = [](std::string_view event, const nlohmann::ordered_json& payload) {
        ctx::core_emit(event, payload);
    };
    return e;
}

CapsRecord fallback_record(const Clock& clock) {
    const auto info = system_info();
    CapsRecord record;
    record.app_version = k_app_version;
    record.platform = platform_describe(info ? info->facts() : platform::SystemFacts{});
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i) record.features[static_cast<CapKey>(i)] = probe_failed_cap();
    record.checked_at = unix_now_ms(clock);
    return record;
}

}  // namespace

void PublishSchedule::start(Instant now, std::uint64_t fingerprint) {
    m_current = fingerprint;
    m_published.reset();
    m_pending = true;
    m_periodic_deadline = now + k_recheck_period;
}

void PublishSchedule::set_current(std::uint64_t fingerprint) {
    m_current = fingerprint;
    recompute();
}

void PublishSchedule::republish(std::uint64_t fingerprint) {
    m_published.reset();
    m_current = fingerprint;
    m_pending = true;
}

Instant PublishSchedule::earliest_attempt(Instant now) const {
    Instant at = m_last_end ? *m_last_end + k_publish_spacing : now;
    if (m_not_before && *m_not_before > at) at = *m_not_before;
    return at;
}

Instant PublishSchedule::wake_time(Instant now) const {
    return m_pending ? std::min(m_periodic_deadline, earliest_attempt(now)) : m_periodic_deadline;
}

void PublishSchedule::on_success(Instant now, std::uint64_t fingerprint) {
    m_last_end = now;
    m_published = fingerprint;
    m_not_before.reset();
    m_failures = 0;
    m_last_failure.reset();
    if (m_pending && m_current == fingerprint) m_pending = false;
}

void PublishSchedule::credentials_changed() {
    if (m_last_failure != "not_ready") return;
    m_not_before.reset();
    m_last_end.reset();
}

std::chrono::seconds PublishSchedule::on_failure(Instant now, const CapsApiError& error) {
    std::optional<std::chrono::seconds> delay = error.retry_after;
    if (!delay) {
        if (error.code == "unauthorized" || error.code == "not_ready") delay = std::chrono::seconds(60);
        if (error.code == "no_key") delay = std::chrono::seconds(300);
    }
    m_last_end = now;
    m_last_failure = error.code;
    if (m_failures < UINT32_MAX) ++m_failures;
    if (!delay) {
        std::chrono::seconds d = k_publish_spacing;
        for (std::uint32_t i = 1; i < m_failures && d < k_max_backoff; ++i) d *= 2;
        delay = std::min(d, k_max_backoff);
    }
    const auto wait = std::max(*delay, std::chrono::seconds(k_publish_spacing));
    m_not_before = now + wait;
    return wait;
}

PublisherEnv default_publisher_env() {
    PublisherEnv env;
    env.client = [] { return caps_api_client(); };
    env.public_key = [](std::int64_t device_id) -> Result<std::string> {
        auto pair = session::link_identity_keypair(device_id);
        if (!pair) return fail(pair.error());
        return grants::key_text(pair->second);
    };
    return env;
}

boost::asio::awaitable<CapsRecord> caps_recheck(std::optional<std::vector<CapKey>> keys, bool fresh) {
    auto state = caps_registry_state();
    if (state) state->overlay_forget(keys);
    const Clock& clock = state ? state->clock() : SystemClock::instance();
    auto job = caps_check_job(ctx::core_host(), fresh);
    auto joined = co_await ctx::async_join(std::move(job));
    CapsRecord record = joined ? std::move(*joined) : fallback_record(clock);
    caps_apply_observed(record);
    auto link = session::session_registry();
    const auto cached = link->cached_local_record();
    const bool changed = !cached || cached->features != record.features || cached->platform != record.platform ||
                         cached->app_version != record.app_version || cached->schema != record.schema;
    link->cache_local_record(record);
    if (changed) emit_link_caps(publisher_emitter(), std::nullopt);
    co_return record;
}

Publisher::Publisher(std::shared_ptr<RegistryState> state, PublisherEnv env)
    : m_state(std::move(state)), m_env(std::move(env)) {}

boost::asio::awaitable<void> Publisher::start() {
    auto recheck = caps_recheck(std::nullopt, false);
    auto record = co_await std::move(recheck);
    m_schedule.start(now(), caps_record_fingerprint(record));
}

boost::asio::awaitable<void> Publisher::handle(PublishRequest request) {
    if (auto* r = std::get_if<RecheckRequest>(&request)) {
        auto recheck = caps_recheck(r->keys, r->fresh);
        auto record = co_await std::move(recheck);
        if (r->reply) r->reply->set(record);
        m_schedule.set_current(caps_record_fingerprint(record));
    } else if (std::holds_alternative<LocalChangedRequest>(request)) {
        m_schedule.set_current(caps_record_fingerprint(caps_local_snapshot()));
    } else {
        m_schedule.republish(caps_record_fingerprint(caps_local_snapshot()));
        if (auto* again = std::get_if<RepublishRequest>(&request); again && again->credentials)
            m_schedule.credentials_changed();
    }
}

boost::asio::awaitable<void> Publisher::run_due() {
    Instant t = now();
    if (m_schedule.periodic_due(t)) {
        auto recheck = caps_recheck(std::nullopt, false);
        auto record = co_await std::move(recheck);
        m_schedule.set_current(caps_record_fingerprint(record));
        m_schedule.periodic_done(t);
    }
    if (!m_schedule.pending()) co_return;
    if (m_schedule.earliest_attempt(t) > t) {
        m_state->set_status("pending", std::nullopt, m_state->status().error);
        co_return;
    }
    auto outcome = co_await attempt();
    if (m_state->queue().closed()) co_return;  // stopped meanwhile: nothing more is written
    t = now();
    if (outcome) {
        m_schedule.on_success(t, *outcome);
        m_state->set_status("ok", unix_now_ms(m_state->clock()), std::nullopt);
    } else {
        k_log.info("link: yetenek yayını ertelendi: {}", outcome.error().code);
        m_schedule.on_failure(t, outcome.error());
        m_state->set_status("error", std::nullopt, outcome.error().code);
    }
    emit_link_caps(publisher_emitter(), std::nullopt);
}

boost::asio::awaitable<CapsApiResult<std::uint64_t>> Publisher::attempt() {
    auto client = m_env.client();
    if (!client) co_return std::unexpected(client.error());
    const CapsRecord snapshot = caps_local_snapshot();
    auto text = caps_record_json_fitted(snapshot);
    if (!text) co_return std::unexpected(CapsApiError{"caps_too_large", std::nullopt});
    auto payload = parse_ordered_json_or_discarded(*text);
    if (payload.is_discarded()) co_return std::unexpected(CapsApiError{"server_error", std::nullopt});
    // One writer of this device's entry: the KVM registration sends its body under the same lock, and
    // what it last sent stands in for the service's copy, so neither drops the other's members.
    auto locking = kvm::session::self_record_lock().lock();
    co_await ctx::async_join(std::move(locking));
    ctx::AsyncMutexGuard held(kvm::session::self_record_lock());
    auto list = co_await caps_device_list_step(*client);
    if (!list) co_return std::unexpected(list.error());
    auto self = std::find_if(list->begin(), list->end(), [](const DeviceEntry& e) { return e.is_this; });
    if (self == list->end()) co_return std::unexpected(CapsApiError{"no_key", std::nullopt});
    // The key comes from this device's key store, read off the runtime's threads.
    auto key_of = m_env.public_key;
    const std::int64_t device_id = client->device_id;
    auto job = ctx::core_spawn_blocking([key_of, device_id]() -> Result<std::string> {
        if (!key_of) return std::string();
        return key_of(device_id);
    });
    auto key = co_await ctx::async_join(std::move(job));
    if (!key) co_return std::unexpected(CapsApiError{"keystore_unavailable", std::nullopt});
    if (!*key) co_return std::unexpected(CapsApiError{key->error().code, std::nullopt});
    std::optional<nlohmann::ordered_json> body;
    if (auto registered = kvm::session::self_record_kvm_part()) {
        body = std::move(*registered);
        kvm::session::kvm_self_device_json(*body, nlohmann::ordered_json{{"link", payload}});
    } else {
        body = caps_self_body(self->item, **key, payload, m_env.proto_ver);
    }
    if (!body) co_return std::unexpected(CapsApiError{"no_key", std::nullopt});
    auto call = caps_api_call(*client, "PUT", "/api/kvm/devices/self", std::move(*body));
    auto put = co_await std::move(call);
    if (!put) co_return std::unexpected(put.error());
    if (auto published = parse_json(payload.dump())) m_state->set_published(std::move(*published));
    co_return caps_record_fingerprint(snapshot);
}

namespace {

boost::asio::awaitable<void> publisher_loop(std::shared_ptr<RegistryState> state, PublisherEnv env) {
    Publisher publisher(state, std::move(env));
    auto& queue = state->queue();
    co_await publisher.start();
    while (!queue.closed()) {
        auto woken = queue.next_push();
        auto request = queue.pop();
        if (!request) {
            const Instant now = publisher.now();
            const Instant wake = publisher.schedule().wake_time(now);
            if (wake > now) {
                const auto real_deadline = std::chrono::steady_clock::now() + (wake - now);
                co_await ctx::wait_until(std::move(woken), real_deadline);
                if (queue.closed()) break;
                request = queue.pop();
            }
        }
        if (request) co_await publisher.handle(std::move(*request));
        if (queue.closed()) break;
        co_await publisher.run_due();
    }
    k_log.debug("link: yetenek yayıncısı durdu");
}

struct PublisherSlot {
    std::mutex mutex;
    std::uint64_t last_id = 0;
    std::uint64_t id = 0;  // the running one's; 0: none
    std::shared_ptr<RegistryState> state;
    ctx::Pending<void> task;
};
PublisherSlot& publisher_slot() {
    static PublisherSlot* s = new PublisherSlot();  // process-wide, never freed
    return *s;
}

}  // namespace

std::uint64_t caps_publisher_start(const ctx::RuntimeHandle& runtime) {
    PublisherSlot& p = publisher_slot();
    std::lock_guard lock(p.mutex);
    if (p.state || !caps_registry_start()) return 0;
    p.state = caps_registry_state();
    p.id = ++p.last_id;
    const ctx::RuntimeHandle rt = runtime.valid() ? runtime : ctx::core_runtime_handle();
    p.task = ctx::spawn_on(rt, publisher_loop(p.state, default_publisher_env()));
    return p.id;
}

bool caps_publisher_stop(std::uint64_t id, std::chrono::milliseconds bound) {
    std::shared_ptr<RegistryState> state;
    ctx::Pending<void> task;
    {
        PublisherSlot& p = publisher_slot();
        std::lock_guard lock(p.mutex);
        if (id == 0 || p.id != id) return true;
        p.id = 0;
        state = std::exchange(p.state, nullptr);
        task = std::exchange(p.task, ctx::Pending<void>{});
    }
    if (!state) return true;
    caps_registry_stop(state);
    if (!task.valid()) return true;
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    task.on_ready([ended](const ctx::Joined<void>&) { ended->set_value(); });
    if (future.wait_for(bound) == std::future_status::ready) return true;
    k_log.warn("link: yetenek yayıncısı {} ms içinde durmadı", bound.count());
    return false;
}

}  // namespace velorn::core::link::caps_registry
