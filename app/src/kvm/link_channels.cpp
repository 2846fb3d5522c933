#include "app/src/kvm/link_channels.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "app/src/kvm/device_watches.hpp"
#include "app/src/kvm/link_road.hpp"
#include "app/src/kvm/task_envs.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/link_session.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};
namespace sess = core::link::session;
namespace lin = link::chan::input;
constexpr auto k_kind_input = static_cast<std::uint8_t>(sess::ChanKind::Input);

boost::asio::awaitable<core::kvm::session::LinkOpenResult> open_input(std::shared_ptr<sess::LinkHandle> link,
                                                             std::int64_t device) {
    auto transport = lin::input_chan_open(device, static_cast<std::uint8_t>(link->path()));
    auto opened = co_await link->open_channel(k_kind_input, std::string(), lin::input_outgoing_handler(transport->state));
    if (!opened) {
        lin::input_chan_close(transport->state, 0);
        co_return std::unexpected(opened.error().to_text());
    }
    std::weak_ptr<sess::LinkHandle> weak = link;
    lin::input_chan_set_closer(*transport->state, [weak](std::uint8_t channel, std::uint8_t code) {
        if (auto l = weak.lock()) l->close_channel(channel, code);
    });
    co_return std::shared_ptr<void>(std::move(transport));
}

inline constexpr auto k_renew_wait = std::chrono::seconds(15);

bool link_usable(std::int64_t device) {
    auto link = sess::live_session_for_device(*sess::session_registry(), device);
    return link && sess::session_usable(link->state());
}

// A Pending<void> settled when `pending` is, whatever its answer.
template <class T>
core::ctx::Pending<void> settled(const core::ctx::Pending<T>& pending) {
    auto done = std::make_shared<core::ctx::Completer<void>>();
    auto out = done->pending();
    pending.on_ready([done](const core::ctx::Joined<T>&) { done->set(); });
    return out;
}

// The device's ending session gone (bounded), a new one asked for and waited for until usable.
boost::asio::awaitable<bool> renew_link(std::int64_t device, bool open_failed) {
    auto registry = core::link::connect::link_registry();
    if (!registry) co_return false;
    auto current = registry->session_for(device);
    if (current ? !current->closing() : !open_failed) co_return false;
    const auto deadline = std::chrono::steady_clock::now() + k_renew_wait;
    if (current) {
        // Held across the wait: given up, its waiter goes with it.
        const auto removal = registry->when_removed(current->session_id());
        auto waiting = core::ctx::wait_until(removal.pending(), deadline);
        if (!co_await std::move(waiting)) co_return false;
    }

    // Listening before the connect, so a session that becomes usable meanwhile is not missed.
    auto ready = std::make_shared<core::ctx::Completer<void>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto listening = sess::link_add_session_listener(std::make_shared<const sess::SessionListener>(
        [device, ready, told](const sess::SessionStatus& status) {
            const auto state = static_cast<sess::SessionState>(status.state);
            if (status.device_id != device || !sess::session_usable(state)) return;
            if (!told->exchange(true)) ready->set();
        }));
    auto ensured = core::ctx::core_spawn(core::link::connect::link_ensure_session(registry, device));
    if (!co_await core::ctx::wait_until(settled(ensured), deadline)) co_return false;
    auto done = ensured.join();  // settled: does not block
    if (!done || !*done) {
        k_log.info("kvm: cihaz {} ile yeni link oturumu açılamadı: {}", device,
                   done ? done->error().code : std::string("cancelled"));
        co_return false;
    }
    if (link_usable(device)) co_return true;
    co_return co_await core::ctx::wait_until(ready->pending(), deadline) && link_usable(device);
}

class KvmInputAcceptor final : public lin::InputAcceptor {
public:
    explicit KvmInputAcceptor(SessionRoads roads) : m_roads(std::move(roads)) {}

    // `key`: the one the peer proved on the session the channel arrived on (not the device's current
    // session, which may be another one by now).
    std::optional<core::link::caps_registry::Cap> decide(const sess::PeerRecord& peer, const sess::PeerKey& key) override {
        auto kvm = m_roads.kvm.lock();
        if (!kvm || !m_roads.app) return sess::cap_unsupported("kvm_off");
        const auto settings = kvm->settings();
        if (!settings.controllable) return sess::cap_unsupported("not_controllable");
        const core::kvm::session::InputRequest request{peer.name, peer.platform, "", peer.device_id};
        // The controller's admission (env.busy_check) comes after the grant, inside the accept.
        auto env = kvm_control_env_of(*m_roads.app, kvm);
        // The device's channels share its running watch: the capture cannot be taken twice.
        env.emergency_watch_start = [watches = m_watches, device = peer.device_id,
                                     start = std::move(env.emergency_watch_start)] {
            return watches->lease(device, start);
        };
        auto accepted = core::kvm::session::kvm_accept_input(env, request, key, kvm->device_list());
        if (!accepted) return sess::cap_unsupported(accepted.error());
        std::shared_ptr<core::kvm::session::EmergencyWatch> replaced;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_accepted.find(peer.device_id); it != m_accepted.end()) replaced = it->second.watcher;
            m_accepted.insert_or_assign(peer.device_id, std::move(*accepted));
            ++m_unopened[peer.device_id];
        }
        if (replaced) replaced->stop();
        return std::nullopt;
    }

    // The last accepted channel of the device that had not opened is gone: its watcher stops (on the
    // blocking pool, as the close may come on the link's runtime). A start asked for meanwhile waits for
    // that stop, so another device is not refused "busy" for a capture about to be given back.
    void abandoned(std::int64_t device_id) override {
        std::shared_ptr<DeviceWatches::LaterStop> stop;
        {
            std::lock_guard lock(m_mutex);
            if (!settle(device_id)) return;
            auto it = m_accepted.find(device_id);
            if (it == m_accepted.end()) return;
            if (it->second.watcher) stop = m_watches->stop_later(std::move(it->second.watcher));
            m_accepted.erase(it);
        }
        k_log.info("kvm: cihaz {} girdi kanalı açılmadan bitti", device_id);
        if (stop) (void)core::ctx::core_spawn_blocking([stop] { stop->run(); });
    }

    void start(const sess::ChanContext& channel, std::shared_ptr<lin::InputTransport> transport) override {
        std::optional<core::kvm::session::InputAccepted> accepted;
        {
            std::lock_guard lock(m_mutex);
            (void)settle(channel.peer.device_id);
            if (auto it = m_accepted.find(channel.peer.device_id); it != m_accepted.end()) {
                accepted = std::move(it->second);
                m_accepted.erase(it);
            }
        }
        if (!accepted) {
            // Its accept went with an earlier channel of the device: a plain end, told to the peer.
            kvm_link_close_unopened(transport->state, Error{"closed", "no_accept"});
            return;
        }
        // The injector opens its display: the session opens on the blocking pool.
        (void)core::ctx::core_spawn_blocking([roads = m_roads, accepted = std::move(*accepted),
                                              transport = std::move(transport)]() mutable {
            auto watcher = accepted.watcher;
            auto state = transport->state;
            if (auto opened = kvm_open_controlled_link(roads, std::move(accepted), std::move(transport)); !opened) {
                k_log.warn("kvm: link girdi kanalı açılamadı: {}", opened.error().code);
                if (watcher) watcher->stop();
                kvm_link_close_unopened(state, opened.error());
            }
        });
    }

    core::ctx::RuntimeHandle reader_runtime() const override {
        return m_roads.app ? m_roads.app->kvm_runtime() : core::ctx::RuntimeHandle{};
    }

private:
    // With m_mutex held: one accepted channel of the device opened or went; true when none is left.
    bool settle(std::int64_t device_id) {
        auto it = m_unopened.find(device_id);
        if (it == m_unopened.end()) return true;
        if (--it->second > 0) return false;
        m_unopened.erase(it);
        return true;
    }

    SessionRoads m_roads;
    std::shared_ptr<DeviceWatches> m_watches = std::make_shared<DeviceWatches>();
    std::mutex m_mutex;
    std::map<std::int64_t, core::kvm::session::InputAccepted> m_accepted;
    std::map<std::int64_t, int> m_unopened;  // accepted channels of a device not yet opened or gone
};

}  // namespace

std::function<std::optional<core::ctx::Pending<core::kvm::session::LinkOpenResult>>(std::int64_t device)>
kvm_link_open_hook() {
    return [](std::int64_t device) -> std::optional<core::ctx::Pending<core::kvm::session::LinkOpenResult>> {
        auto link = sess::live_session_for_device(*sess::session_registry(), device);
        if (!link || !sess::session_usable(link->state())) return std::nullopt;
        return core::ctx::core_spawn(open_input(std::move(link), device));
    };
}

std::function<core::ctx::Pending<bool>(std::int64_t device, bool open_failed)> kvm_link_renew_hook() {
    return [](std::int64_t device, bool open_failed) { return core::ctx::core_spawn(renew_link(device, open_failed)); };
}

void kvm_link_warmup(std::int64_t device) {
    auto registry = core::link::connect::link_registry();
    if (!registry) return;
    core::ctx::core_spawn(core::link::connect::link_ensure_session(std::move(registry), device))
        .on_ready([device](const core::ctx::Joined<Result<void>>& done) {
            if (done && !*done) k_log.info("kvm: cihaz {} ile link oturumu açılamadı: {}", device, done->error().code);
        });
}

std::shared_ptr<lin::InputAcceptor> kvm_link_acceptor(SessionRoads roads) {
    return std::make_shared<KvmInputAcceptor>(std::move(roads));
}

std::optional<std::uint8_t> kvm_link_path(std::int64_t device) {
    auto handle = sess::live_session_for_device(*sess::session_registry(), device);
    if (!handle) return std::nullopt;
    const auto path = handle->path();
    if (path == core::link::noise_tcp::PathCode::Unknown) return std::nullopt;
    return static_cast<std::uint8_t>(path);
}

}  // namespace velorn::app::kvm
