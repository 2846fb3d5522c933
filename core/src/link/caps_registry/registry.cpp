#include "core/src/link/caps_registry/registry.hpp"

#include "core/src/base/json_strict.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/caps_registry/reasons.hpp"
#include "core/src/link/caps_registry/record_json.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::caps_registry {
namespace {

constexpr std::chrono::seconds k_failure_window{60};

struct Slots {
    std::mutex state_mutex;
    std::shared_ptr<RegistryState> state;
    std::mutex listener_mutex;
    std::shared_ptr<PeerChangeListener> listener;
};
Slots& slots() {
    static Slots* s = new Slots();  // process-wide, never freed
    return *s;
}

// The failure-table code: the reason's code, else a short text naming the state.
std::string table_code(const Cap& cap) {
    if (const auto* n = std::get_if<CapNeedsPermission>(&cap)) return n->reason.code;
    if (const auto* u = std::get_if<CapUnsupported>(&cap)) return u->reason.code;
    return cap_to_json_value(cap).dump().substr(0, 24);
}

ctx::Emitter registry_emitter() {
    return [](std::string_view event, const nlohmann::ordered_json& payload) { ctx::core_emit(event, payload); };
}

}  // namespace

bool RequestQueue::push(PublishRequest request) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_items.push_back(std::move(request));
    }
    m_wake.wake_all();
    return true;
}

std::optional<PublishRequest> RequestQueue::pop() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty()) return std::nullopt;
    auto r = std::visit([](auto& item) { return std::optional<PublishRequest>(std::move(item)); }, m_items.front());
    m_items.pop_front();
    return r;
}

ctx::Pending<void> RequestQueue::next_push() { return m_wake.wait(); }

bool RequestQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void RequestQueue::close() {
    std::deque<PublishRequest> dropped;  // replies complete outside the lock
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_items);
    }
    m_wake.wake_all();
}

void RegistryState::overlay_set(CapKey key, Cap cap) {
    std::lock_guard lock(m_overlay_mutex);
    m_overlay[key] = std::move(cap);
}

void RegistryState::overlay_forget(const std::optional<std::vector<CapKey>>& keys) {
    if (!keys) return;
    std::lock_guard lock(m_overlay_mutex);
    if (keys->empty()) {
        m_overlay.clear();
        return;
    }
    for (CapKey k : *keys) m_overlay.erase(k);
}

CapsMap RegistryState::overlay() const {
    std::lock_guard lock(m_overlay_mutex);
    return m_overlay;
}

PublishStatus RegistryState::status() const {
    std::lock_guard lock(m_status_mutex);
    return m_status;
}

void RegistryState::set_status(std::string state, std::optional<std::int64_t> at, std::optional<std::string> error) {
    std::lock_guard lock(m_status_mutex);
    m_status.state = std::move(state);
    if (at) m_status.at = at;
    m_status.error = std::move(error);
}

std::optional<nlohmann::json> RegistryState::published() const {
    std::lock_guard lock(m_payload_mutex);
    return m_published;
}

void RegistryState::set_published(nlohmann::json payload) {
    std::lock_guard lock(m_payload_mutex);
    m_published = std::move(payload);
}

std::optional<DeviceCache> RegistryState::devices() const {
    std::lock_guard lock(m_devices_mutex);
    return m_devices;
}

std::optional<DeviceCache> RegistryState::replace_devices(DeviceCache cache) {
    std::lock_guard lock(m_devices_mutex);
    return std::exchange(m_devices, std::move(cache));
}

bool RegistryState::table_update(CapKey key, std::optional<std::int64_t> device_id, bool remote, const Cap& cap) {
    const auto now = m_clock.now();
    auto entry = std::make_tuple(key, device_id, remote, table_code(cap));
    std::lock_guard lock(m_table_mutex);
    std::erase_if(m_table, [&](const auto& kv) { return kv.second <= now - k_failure_window; });
    if (m_table.contains(entry)) return false;
    m_table.emplace(std::move(entry), now);
    return true;
}

std::shared_ptr<RegistryState> caps_registry_state() {
    Slots& s = slots();
    std::lock_guard lock(s.state_mutex);
    return s.state;
}

bool caps_registry_start(const Clock& clock) {
    Slots& s = slots();
    std::lock_guard lock(s.state_mutex);
    if (s.state) return false;
    s.state = std::make_shared<RegistryState>(clock);
    return true;
}

void caps_registry_stop(const std::shared_ptr<RegistryState>& state) {
    if (!state) return;
    {
        Slots& s = slots();
        std::lock_guard lock(s.state_mutex);
        if (s.state == state) s.state.reset();
    }
    state->queue().close();
}

void caps_set_peer_listener(std::shared_ptr<PeerChangeListener> listener) {
    Slots& s = slots();
    std::lock_guard lock(s.listener_mutex);
    s.listener = std::move(listener);
}

std::shared_ptr<PeerChangeListener> caps_peer_listener() {
    Slots& s = slots();
    std::lock_guard lock(s.listener_mutex);
    return s.listener;
}

void caps_apply_observed(CapsRecord& record) {
    auto state = caps_registry_state();
    if (!state) return;
    for (auto& [key, cap] : state->overlay()) record.features[key] = cap;
}

CapsRecord caps_local_snapshot() {
    auto link = session::session_registry();
    if (auto cached = link->cached_local_record()) return *cached;
    CapsRecord record = local_platform_info(*link, ctx::core_host());
    caps_apply_observed(record);
    return record;
}

void emit_link_fail(const FeatureFailure& failure) {
    nlohmann::ordered_json payload;
    payload["feature"] = cap_key_name(failure.feature);
    payload["deviceId"] = failure.device_id ? nlohmann::ordered_json(*failure.device_id) : nlohmann::ordered_json(nullptr);
    payload["side"] = failure.remote ? "remote" : "local";
    payload["cap"] = cap_to_json_value(failure.cap);
    ctx::core_emit("link:fail", payload);
}

void caps_apply_change(CapKey key, Cap cap, std::optional<std::int64_t> device_id, bool remote) {
    if (!remote) {
        if (auto state = caps_registry_state()) state->overlay_set(key, cap);
        auto link = session::session_registry();
        if (auto cached = link->cached_local_record()) {
            cached->features[key] = cap;
            link->cache_local_record(std::move(*cached));
        }
        caps_request_publish(LocalChangedRequest{});
        emit_link_caps(registry_emitter(), std::nullopt);
    }
    emit_link_fail(FeatureFailure{device_id, std::move(cap), remote, key});
}

bool caps_table_update(CapKey key, std::optional<std::int64_t> device_id, bool remote, const Cap& cap) {
    auto state = caps_registry_state();
    return state ? state->table_update(key, device_id, remote, cap) : true;
}

void caps_note_feature_failure(FeatureFailure failure) {
    if (std::holds_alternative<CapSupported>(failure.cap)) return;
    if (!caps_table_update(failure.feature, failure.device_id, failure.remote, failure.cap)) return;
    if (caps_registry_state() && !failure.remote && caps_reason_is_capability_failure(failure.cap)) {
        caps_apply_change(failure.feature, std::move(failure.cap), failure.device_id, false);
        return;
    }
    emit_link_fail(failure);
}

void caps_request_publish(PublishRequest request) {
    if (auto state = caps_registry_state()) state->queue().push(std::move(request));
}

void caps_set_publish_status(std::string state_word, std::optional<std::int64_t> at,
                             std::optional<std::string> error) {
    if (auto state = caps_registry_state()) state->set_status(std::move(state_word), at, std::move(error));
}

nlohmann::ordered_json caps_self_json() {
    auto text = caps_record_json_fitted(caps_local_snapshot());
    if (!text) return nlohmann::ordered_json::object();
    auto value = parse_ordered_json_or_discarded(*text);
    if (value.is_discarded()) return nlohmann::ordered_json::object();
    return nlohmann::ordered_json{{"link", std::move(value)}};
}

}  // namespace velorn::core::link::caps_registry
