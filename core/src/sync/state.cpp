#include "core/src/sync/state.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/sync_loop.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};

}  // namespace

void WakeSignal::notify() {
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_cv.notify_all();
}

bool WakeSignal::wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(m_mutex);
    const bool woken = m_cv.wait_for(lock, timeout, [&] { return m_pending || m_stopping; });
    m_pending = false;
    return woken;
}

void WakeSignal::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
}

bool WakeSignal::sleep_unless_stopped(std::chrono::nanoseconds d, const std::function<bool()>& cut) {
    std::unique_lock lock(m_mutex);
    auto over = [&] { return m_stopping || (cut && cut()); };
    // No wait asked (an unthrottled upload): no timed wait on the condition either.
    if (d <= std::chrono::nanoseconds::zero()) return !over();
    return !m_cv.wait_for(lock, d, over);
}

bool WakeSignal::stopping() const {
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

SyncState::SyncState(SyncStateOptions options)
    : m_options(std::move(options)), m_quota(*m_options.clock), m_throttle(*m_options.clock) {
    if (!m_options.emit) m_options.emit = [](std::string_view event, const nlohmann::ordered_json& payload) { ctx::core_emit(event, payload); };
    if (!m_options.service_access) m_options.service_access = [] { return ctx::core_service_access(); };
}

SyncState::~SyncState() {
    m_cancel->store(true);
    {
        std::lock_guard lock(m_mutex);
        m_record.running = false;
        ++m_loop_epoch;
    }
    m_wake.stop();
    std::lock_guard lock(m_thread_mutex);
    if (m_loop_thread.joinable()) m_loop_thread.join();
}

void SyncState::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    m_options.emit(event, payload);
}

Result<SyncClient> SyncState::client() {
    const std::optional<ctx::ServiceAccess> access = m_options.service_access();
    ClientInputs in = with([](const SyncRecord& r) {
        return ClientInputs{r.api_base, r.session_token, r.config.device_id, r.config.device_key};
    });
    if (access) {
        if (in.api_base.empty()) in.api_base = access->base_url;
        if (in.session_token.empty() && access->session_token) in.session_token.assign(*access->session_token);
        if (!(in.device_id && in.device_key) && access->device_id && access->device_key) {
            std::int64_t id = 0;
            const auto& text = *access->device_id;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
            if (ec != std::errc() || end != text.data() + text.size()) return fail("dev");
            in.device_id = id;
            in.device_key = *access->device_key;
        }
    }
    auto client = VL_TRY(sync_http_client(in, m_options.http, m_options.service_domain));
    client.set_cancel(m_cancel);
    client.set_operation_cancel(with([&](const SyncRecord&) { return m_generation_cancel; }));
    return client;
}

Result<SyncClient> SyncState::client_for(const ClientInputs& in, StopCuts cuts) {
    auto client = VL_TRY(sync_http_client(in, m_options.http, m_options.service_domain));
    client.set_cancel(m_cancel);
    if (cuts == StopCuts::Yes) client.set_operation_cancel(with([&](const SyncRecord&) { return m_generation_cancel; }));
    return client;
}

Result<> SyncState::save_config_locked(const SyncRecord& record) const {
    if (record.folder.empty()) return fail("not_ready", "no sync folder");
    auto saved = save_sync_config_keyed(record.folder, record.config, sealer(), key_store());
    if (!saved) k_log.warn("sync: config.json yazılamadı: {}", saved.error().text());
    return saved;
}

bool SyncState::sleep_for(std::chrono::nanoseconds d, const SyncClient& client) {
    return m_wake.sleep_unless_stopped(d, [&] { return client.cancelled(); });
}

bool SyncState::start_loop() {
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_record.running) return false;
        m_record.running = true;
        m_pull_requested.store(true);
        generation = m_generation.load();
        epoch = ++m_loop_epoch;
    }
    m_wake.notify();  // a loop still waiting sees its epoch is over at once
    std::lock_guard lock(m_thread_mutex);
    auto previous = std::make_shared<NamedThread>(std::move(m_loop_thread));
    auto thread = NamedThread::spawn("velorn-sync", [this, previous, epoch, generation] {
        if (previous->joinable()) previous->join();
        run_sync_loop(*this, epoch, generation);
    });
    if (!thread) {
        k_log.error("sync: döngü başlatılamadı: {}", thread.error().text());
        with([](SyncRecord& r) { r.running = false; });
        if (previous->joinable()) previous->join();
        return false;
    }
    m_loop_thread = std::move(*thread);
    return true;
}

void SyncState::stop_loop_and_wait() {
    net::CancelToken cut;
    {
        std::lock_guard lock(m_mutex);
        m_record.running = false;
        ++m_loop_epoch;
        m_generation.fetch_add(1);
        cut = std::exchange(m_generation_cancel, std::make_shared<std::atomic<bool>>(false));
    }
    // A running transfer ends at its next progress tick, a paced one's wait at the wake below.
    cut->store(true);
    m_wake.notify();
    std::lock_guard lock(m_thread_mutex);
    if (m_loop_thread.joinable()) m_loop_thread.join();
}

bool SyncState::loop_may_run(std::uint64_t epoch, std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    return m_record.running && m_loop_epoch == epoch && m_generation.load() == generation && !m_wake.stopping();
}

void emit_sync_status(const SyncState& state, const SyncStatusRec& status) {
    state.emit("sync:status", status_json(status));
}

void update_status(SyncState& state, const std::function<void(SyncStatusRec&)>& change) {
    const bool full = state.quota().active();
    const SyncStatusRec copy = state.with([&](SyncRecord& r) {
        change(r.status);
        apply_quota_status(r.status, full);
        if (r.status.state == "idle" && (r.status.pull_unapplied || r.status.push_failed)) {
            r.status.state = "error";
            r.status.error = r.status.pull_unapplied ? r.status.pull_unapplied : r.status.push_failed;
        }
        // The error shown is the pull's or the push's, and each of those that is set is only that of
        // the roots stopped on their own.
        const SyncStatusRec& s = r.status;
        const bool pull_theirs = !s.pull_unapplied || s.pull_unapplied_of_roots;
        const bool push_theirs = !s.push_failed || s.push_failed_of_roots;
        const bool shown = (s.pull_unapplied && s.error == s.pull_unapplied) || (s.push_failed && s.error == s.push_failed);
        r.status.error_of_roots = s.state == "error" && shown && pull_theirs && push_theirs && !s.root_errors.empty();
        return r.status;
    });
    emit_sync_status(state, copy);
}

void status_begin_upload(SyncState& state, std::size_t files) {
    update_status(state, [&](SyncStatusRec& s) {
        s.state = "syncing";
        s.queued = files;
    });
}

void status_begin_download(SyncState& state, std::string_view path) {
    update_status(state, [&](SyncStatusRec& s) {
        s.state = "syncing";
        s.transferring = TransferRec{transfer_name(path), 0.5f, "down"};
    });
}

void status_pull_done(SyncState& state, std::int64_t seq, const std::optional<std::string>& unapplied, bool of_roots) {
    const std::string now = sync_timestamp_now(state);
    update_status(state, [&](SyncStatusRec& s) {
        s.transferring.reset();
        s.state = "idle";
        s.error.reset();
        s.pull_unapplied = unapplied;
        s.pull_unapplied_of_roots = unapplied && of_roots;
        s.last_sync_at = now;
        s.last_seq = seq;
    });
}

void add_conflict(std::vector<ConflictRec>& conflicts, ConflictRec rec) {
    if (conflicts.size() >= k_conflicts_max) {
        const auto drop = conflicts.begin() + static_cast<std::ptrdiff_t>(conflicts.size() - k_conflicts_max + 1);
        k_log.warn("sync: çakışma listesi dolu; en eski {} kayıt bırakıldı (ilki: {})", drop - conflicts.begin(),
                   conflicts.front().path);
        conflicts.erase(conflicts.begin(), drop);
    }
    conflicts.push_back(std::move(rec));
}

void emit_sync_conflict(const SyncState& state, const ConflictRec& conflict) {
    state.emit("sync:conflict", conflict_json(conflict));
}

void emit_sync_changed(const SyncState& state) { state.emit("sync:changed", nlohmann::ordered_json::object()); }

void on_device_revoked(SyncState& state) {
    k_log.warn("sync: bu cihaz sunucuda kaldırılmış; senkron durdu (yerel dosyalar korunuyor)");
    state.with([](SyncRecord& r) { r.running = false; });
    update_status(state, [](SyncStatusRec& s) {
        s.state = "error";
        s.error = "device_revoked";
        s.transferring.reset();
    });
    state.emit("sync:device-revoked", nlohmann::ordered_json::object());
    state.wake().notify();
}

void set_sync_policy(SyncState& state, bool enabled, std::uint32_t bandwidth_kbps) {
    state.policy_disabled().store(!enabled);
    state.throttle().set_limit_kbps(bandwidth_kbps);
    state.wake().notify();
}

std::string sync_timestamp_now(const SyncState& state) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.clock().wall().time_since_epoch()).count();
    return utc_text_from_seconds(secs);
}

}  // namespace velorn::core::sync
