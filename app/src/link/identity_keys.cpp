#include "app/src/link/identity_keys.hpp"

#include "core/src/base/clock_wait.hpp"
#include "core/src/base/log.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::app::link {
namespace {

constexpr log::Target k_log{"app::kvm"};

}  // namespace

struct DeviceIdentityKeys::State {
    struct Entry {
        std::optional<core::secret_store::Key32> secret;
        core::ctx::Key32 public_key{};
        std::optional<Error> last_error;
        std::uint64_t outcomes = 0;  // loads ended for this device
        bool queued = false;         // a load is queued or running
    };

    std::mutex mutex;
    std::condition_variable changed;  // an outcome, a queued job or the close
    std::map<std::int64_t, Entry> entries;
    std::deque<std::int64_t> queue;
    bool closed = false;
    bool loading = false;  // the worker is inside a load
    bool worker_done = false;

    // Under `mutex`: queues a load of `id` unless one is queued or the key is loaded.
    void queue_load(std::int64_t id) {
        Entry& e = entries[id];
        if (e.secret || e.queued || closed) return;
        e.queued = true;
        queue.push_back(id);
        changed.notify_all();
    }
};

std::shared_ptr<DeviceIdentityKeys> DeviceIdentityKeys::start(Options options) {
    auto state = std::make_shared<State>();
    std::shared_ptr<DeviceIdentityKeys> keys(new DeviceIdentityKeys(state, options));
    auto load = options.load;
    auto worker = NamedThread::spawn("kvm-identity", [state, load] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return state->closed || !state->queue.empty(); });
            if (state->closed) break;
            const std::int64_t id = state->queue.front();
            state->queue.pop_front();
            state->loading = true;
            lock.unlock();
            auto loaded = load ? load(id) : Result<core::kvm::session::KvmIdentity>(fail("keystore_unavailable"));
            if (loaded)
                k_log.info("kvm: kimlik anahtarı hazır ({})", loaded->origin);
            else
                k_log.info("kvm: kimlik anahtarı yüklenemedi: {}", loaded.error().text());
            lock.lock();
            state->loading = false;
            // A stop during the load left without it: the outcome is dropped.
            if (state->closed) break;
            State::Entry& e = state->entries[id];
            e.queued = false;
            ++e.outcomes;
            if (loaded) {
                e.secret = std::move(loaded->secret);
                e.public_key = loaded->public_key;
                e.last_error.reset();
            } else {
                e.last_error = loaded.error();
            }
            state->changed.notify_all();
        }
        state->worker_done = true;
        state->changed.notify_all();
    });
    if (worker) {
        keys->m_worker = std::move(*worker);
    } else {
        k_log.warn("kvm-identity başlatılamadı: {}", worker.error().text());
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->worker_done = true;
    }
    return keys;
}

DeviceIdentityKeys::DeviceIdentityKeys(std::shared_ptr<State> state, Options options)
    : m_state(std::move(state)), m_options(std::move(options)) {
    if (!m_options.clock) m_options.clock = &SystemClock::instance();
}

DeviceIdentityKeys::~DeviceIdentityKeys() { stop(); }

Result<core::ctx::Key32> DeviceIdentityKeys::secret(std::int64_t device_id) {
    std::unique_lock lock(m_state->mutex);
    if (m_state->closed) return fail("keystore_unavailable", "stopped");
    State::Entry& e = m_state->entries[device_id];
    const std::uint64_t seen = e.outcomes;
    m_state->queue_load(device_id);
    const bool answered = wait_on_clock(m_state->changed, lock, *m_options.clock, m_options.wait, [&] {
        const State::Entry& now = m_state->entries[device_id];
        return now.secret.has_value() || now.outcomes != seen || m_state->closed;
    });
    const State::Entry& now = m_state->entries[device_id];
    if (now.secret) return now.secret->array();
    if (!answered)
        return fail("keystore_locked", "the key store did not answer within " +
                                           std::to_string(m_options.wait.count()) + " ms");
    if (now.outcomes != seen && now.last_error) return fail(*now.last_error);
    return fail("keystore_unavailable", "stopped");
}

std::optional<core::ctx::Key32> DeviceIdentityKeys::public_key(std::int64_t device_id) const {
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->entries.find(device_id);
    if (it == m_state->entries.end() || !it->second.secret) return std::nullopt;
    return it->second.public_key;
}

void DeviceIdentityKeys::warm(std::int64_t device_id) {
    std::lock_guard lock(m_state->mutex);
    m_state->queue_load(device_id);
}

void DeviceIdentityKeys::stop() {
    std::unique_lock lock(m_state->mutex);
    m_state->closed = true;
    m_state->changed.notify_all();
    const bool cancels = static_cast<bool>(m_options.cancel_load);
    if (cancels) {
        lock.unlock();
        m_options.cancel_load();
        lock.lock();
    }
    // On the real clock: a stop in a destructor has nobody to move a test clock. A load under way
    // (a key store waiting on its prompt) is waited for only once cancelled.
    m_state->changed.wait_for(lock, m_options.stop_wait,
                              [&] { return m_state->worker_done || (m_state->loading && !cancels); });
    const bool ended = m_state->worker_done;
    lock.unlock();
    if (!m_worker.joinable()) return;
    if (ended) {
        m_worker.join();
    } else {
        // The running load holds only the shared state; it ends when its key store answers and its
        // outcome is dropped.
        k_log.info("kvm: süren kimlik anahtarı yüklemesi arkada bırakıldı");
        m_worker.detach();
    }
}

}  // namespace velorn::app::link
