#include "core/src/link/connect/session_registry.hpp"

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};

// Closes a session that a newer one of its device replaced, or a new one an older one stayed before.
boost::asio::awaitable<void> close_replaced(std::shared_ptr<LiveSession> old) {
    co_await old->close(CloseCause::local());
}

// Applies the signals kept for a session before it was registered, in arrival order. A signal that
// came from another device than the session's peer is refused as a live one would be.
boost::asio::awaitable<void> replay_early_signals(std::vector<EarlySignal> signals, std::shared_ptr<LiveSession> s) {
    for (auto& early : signals) {
        if (early.from_device_id != s->peer_device_id()) {
            k_log.emit(log::Level::info, "link erken sinyal: not_member");
            continue;
        }
        auto applied = co_await s->apply_signal(std::move(early.sig));
        if (!applied) k_log.emit(log::Level::info, "link erken sinyal: {}", applied.error().to_text());
    }
}

// The process's registry lives as long as the process: the slot is never destroyed, so a blocking job
// still holding a copy while the process exits (the LAN identity look-up) never destroys the registry
// under the exit handlers.
std::shared_ptr<SessionRegistry>& registry_slot() {
    static auto* slot = new std::shared_ptr<SessionRegistry>();
    return *slot;
}
std::mutex& registry_slot_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

SessionRegistry::SessionRegistry(ConnectEnv env) : m_env(std::move(env)) {
    if (!m_env.clock) m_env.clock = &SystemClock::instance();
    m_early_drop_log = log::TimedLogBurst::make(5, m_env.timings.early_drop_log_interval, [](std::uint64_t count) {
        k_log.emit(log::Level::info, "link erken sinyal: {} atma daha oldu, satırı yazılmadı", count);
    });
}

std::shared_ptr<LiveSession> SessionRegistry::insert(std::shared_ptr<LiveSession> session) {
    const auto device = session->peer_device_id();
    const auto id = session->session_id();
    std::shared_ptr<LiveSession> replaced;
    std::shared_ptr<LiveSession> kept;
    bool shut = false;
    {
        std::lock_guard lock(m_sessions_mutex);
        shut = m_shut;
        if (!shut) {
            auto& held = m_sessions[device];
            if (held && held->session_id() != id && held->stays_before(*session))
                kept = held;
            else
                replaced = std::exchange(held, session);
        }
    }
    if (shut) {
        k_log.emit(log::Level::info, "link {}: çıkışta gelen oturum durduruldu", device);
        {
            std::lock_guard lock(m_devices_mutex);
            if (auto it = m_session_devices.find(id); it != m_session_devices.end() && it->second == device)
                m_session_devices.erase(it);  // a claim made for it
        }
        session->stop_now();
        return nullptr;
    }
    if (kept) {
        k_log.emit(log::Level::info, "link {}: {} oturumu kalıyor; {} kapanıyor", device, kept->session_id(), id);
        ctx::core_spawn(close_replaced(std::move(session)));
        return kept;
    }
    if (replaced && replaced->session_id() != id) ctx::core_spawn(close_replaced(std::move(replaced)));
    {
        std::lock_guard lock(m_devices_mutex);
        m_session_devices[id] = device;
    }
    if (m_env.link_handles)
        if (auto handle = session->link_handle()) m_env.link_handles->insert_live(device, std::move(handle));
    auto early = take_early_signals(id);
    if (!early.empty()) ctx::core_spawn(replay_early_signals(std::move(early), session));
    return session;
}

bool SessionRegistry::claim_session_id(const std::string& session_id, std::int64_t device_id) {
    std::lock_guard lock(m_devices_mutex);
    return m_session_devices.emplace(session_id, device_id).second;
}

void SessionRegistry::remove(std::int64_t device_id, const std::string& session_id) {
    {
        std::lock_guard lock(m_devices_mutex);
        m_session_devices.erase(session_id);
    }
    std::vector<std::shared_ptr<ctx::Completer<void>>> waiting;
    {
        std::lock_guard lock(m_removal_mutex);
        auto [first, last] = m_removal_waiters.equal_range(session_id);
        for (auto it = first; it != last; ++it) waiting.push_back(std::move(it->second));
        m_removal_waiters.erase(first, last);
    }
    for (auto& w : waiting) w->set();
    std::shared_ptr<LiveSession> removed;
    {
        std::lock_guard lock(m_sessions_mutex);
        auto it = m_sessions.find(device_id);
        if (it == m_sessions.end() || it->second->session_id() != session_id) return;
        removed = std::move(it->second);
        m_sessions.erase(it);
    }
    if (m_env.link_handles)
        if (auto handle = removed->link_handle()) m_env.link_handles->remove_live(device_id, handle.get());
}

std::shared_ptr<LiveSession> SessionRegistry::session_for(std::int64_t device_id) const {
    std::lock_guard lock(m_sessions_mutex);
    auto it = m_sessions.find(device_id);
    return it == m_sessions.end() ? nullptr : it->second;
}

RemovalWait::RemovalWait(std::weak_ptr<SessionRegistry> registry, std::string session_id,
                         std::shared_ptr<ctx::Completer<void>> done)
    : m_registry(std::move(registry)), m_session_id(std::move(session_id)), m_done(std::move(done)),
      m_pending(m_done->pending()) {}

RemovalWait::~RemovalWait() {
    if (!m_done) return;  // moved from
    if (auto registry = m_registry.lock()) registry->drop_removal_waiter(m_session_id, m_done);
}

void SessionRegistry::drop_removal_waiter(const std::string& session_id,
                                          const std::shared_ptr<ctx::Completer<void>>& done) {
    std::lock_guard lock(m_removal_mutex);
    auto [first, last] = m_removal_waiters.equal_range(session_id);
    for (auto it = first; it != last; ++it) {
        if (it->second == done) {
            m_removal_waiters.erase(it);
            return;
        }
    }
}

RemovalWait SessionRegistry::when_removed(const std::string& session_id) {
    auto done = std::make_shared<ctx::Completer<void>>();
    RemovalWait pending(weak_from_this(), session_id, done);
    {
        std::lock_guard lock(m_removal_mutex);
        m_removal_waiters.emplace(session_id, done);
    }
    if (device_of(session_id)) return pending;
    // Gone already (perhaps while the waiter went in): whoever takes the waiter out answers it.
    bool taken = false;
    {
        std::lock_guard lock(m_removal_mutex);
        auto [first, last] = m_removal_waiters.equal_range(session_id);
        for (auto it = first; it != last; ++it)
            if (it->second == done) {
                m_removal_waiters.erase(it);
                taken = true;
                break;
            }
    }
    if (taken) done->set();
    return pending;
}

std::size_t SessionRegistry::removal_waiters(const std::string& session_id) const {
    std::lock_guard lock(m_removal_mutex);
    return m_removal_waiters.count(session_id);
}

bool SessionRegistry::live(std::int64_t device_id) const {
    auto s = session_for(device_id);
    return s && !s->closing();
}

std::size_t SessionRegistry::count_live() const {
    std::lock_guard lock(m_sessions_mutex);
    std::size_t n = 0;
    for (const auto& [device, s] : m_sessions)
        if (!s->closing()) ++n;
    return n;
}

std::optional<std::int64_t> SessionRegistry::device_of(const std::string& session_id) const {
    std::lock_guard lock(m_devices_mutex);
    auto it = m_session_devices.find(session_id);
    if (it == m_session_devices.end()) return std::nullopt;
    return it->second;
}

std::vector<std::shared_ptr<LiveSession>> SessionRegistry::sessions() const {
    std::lock_guard lock(m_sessions_mutex);
    std::vector<std::shared_ptr<LiveSession>> out;
    for (const auto& [device, s] : m_sessions) out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<LiveSession>> SessionRegistry::shut_down() {
    {
        std::lock_guard lock(m_sessions_mutex);
        m_shut = true;
    }
    return take_all();
}

std::vector<std::shared_ptr<LiveSession>> SessionRegistry::take_all() {
    std::map<std::int64_t, std::shared_ptr<LiveSession>> taken;
    {
        std::lock_guard lock(m_sessions_mutex);
        taken.swap(m_sessions);
    }
    std::vector<std::shared_ptr<LiveSession>> out;
    for (auto& [device, s] : taken) out.push_back(std::move(s));
    return out;
}

SessionRegistry::ConnectingGuard::ConnectingGuard(std::shared_ptr<SessionRegistry> registry, std::int64_t device_id)
    : m_registry(std::move(registry)), m_device_id(device_id) {}

SessionRegistry::ConnectingGuard::ConnectingGuard(ConnectingGuard&& o) noexcept
    : m_registry(std::move(o.m_registry)), m_device_id(o.m_device_id) {}

SessionRegistry::ConnectingGuard::~ConnectingGuard() {
    if (!m_registry) return;
    std::lock_guard lock(m_registry->m_connecting_mutex);
    m_registry->m_connecting.erase(m_device_id);
}

SessionRegistry::LivePlace::LivePlace(std::shared_ptr<SessionRegistry> registry, std::int64_t device_id)
    : m_registry(std::move(registry)), m_device_id(device_id) {}

SessionRegistry::LivePlace::LivePlace(LivePlace&& o) noexcept
    : m_registry(std::move(o.m_registry)), m_device_id(o.m_device_id) {}

SessionRegistry::LivePlace::~LivePlace() {
    if (!m_registry) return;
    std::lock_guard lock(m_registry->m_sessions_mutex);
    auto it = m_registry->m_live_places.find(m_device_id);
    if (it != m_registry->m_live_places.end()) m_registry->m_live_places.erase(it);
}

std::optional<SessionRegistry::LivePlace> SessionRegistry::try_live_place(std::int64_t device_id) {
    std::lock_guard lock(m_sessions_mutex);
    std::size_t taken = 0;
    for (const auto& [device, s] : m_sessions)
        if (!s->closing()) ++taken;
    // A place whose session is entered already counts once, as that session.
    for (auto device : m_live_places) {
        auto it = m_sessions.find(device);
        if (it == m_sessions.end() || it->second->closing()) ++taken;
    }
    if (taken >= k_max_live_sessions) return std::nullopt;
    m_live_places.insert(device_id);
    return LivePlace(shared_from_this(), device_id);
}

std::optional<SessionRegistry::ConnectingGuard> SessionRegistry::try_connecting(std::int64_t device_id) {
    {
        std::lock_guard lock(m_connecting_mutex);
        if (!m_connecting.insert(device_id).second) return std::nullopt;
    }
    return std::optional<ConnectingGuard>(std::in_place, shared_from_this(), device_id);
}

bool SessionRegistry::is_connecting(std::int64_t device_id) const {
    std::lock_guard lock(m_connecting_mutex);
    return m_connecting.contains(device_id);
}

ctx::Pending<AcceptAnswer> SessionRegistry::add_accept_waiter(const std::string& session_id) {
    ctx::Completer<AcceptAnswer> waiter;
    auto pending = waiter.pending();
    ctx::Completer<AcceptAnswer> older;
    {
        std::lock_guard lock(m_waiters_mutex);
        auto [it, fresh] = m_accept_waiters.try_emplace(session_id);
        if (!fresh) older = std::move(it->second);
        it->second = std::move(waiter);
    }
    return pending;  // `older` goes here, unanswered
}

void SessionRegistry::remove_accept_waiter(const std::string& session_id) {
    std::optional<ctx::Completer<AcceptAnswer>> taken;
    {
        std::lock_guard lock(m_waiters_mutex);
        auto it = m_accept_waiters.find(session_id);
        if (it == m_accept_waiters.end()) return;
        taken.emplace(std::move(it->second));
        m_accept_waiters.erase(it);
    }
}

bool SessionRegistry::answer_accept_waiter(const std::string& session_id, AcceptAnswer answer) {
    std::optional<ctx::Completer<AcceptAnswer>> taken;
    {
        std::lock_guard lock(m_waiters_mutex);
        auto it = m_accept_waiters.find(session_id);
        if (it == m_accept_waiters.end()) return false;
        taken.emplace(std::move(it->second));
        m_accept_waiters.erase(it);
    }
    taken->set(std::move(answer));
    return true;
}

template <class Entry>
void SessionRegistry::expire(std::map<std::string, Entry>& table) const {
    const auto now = clock().now();
    std::erase_if(table, [&](const auto& kv) { return now - kv.second.at >= k_early_entry_ttl; });
}

bool SessionRegistry::remember_early_accept(const std::string& session_id) {
    std::lock_guard lock(m_early_accepts_mutex);
    expire(m_early_accepts);
    if (m_early_accepts.contains(session_id)) return true;
    if (m_early_accepts.size() >= k_early_accepts_max) return false;
    m_early_accepts.emplace(session_id, EarlyAccept{clock().now()});
    return true;
}

bool SessionRegistry::take_early_accept(const std::string& session_id) {
    std::lock_guard lock(m_early_accepts_mutex);
    expire(m_early_accepts);
    return m_early_accepts.erase(session_id) > 0;
}

bool SessionRegistry::early_drop_logged(const boost::asio::any_io_executor& executor) {
    return m_early_drop_log->take(executor, clock().now());
}

void SessionRegistry::expire_early_signals() {
    const auto now = clock().now();
    for (auto it = m_early_signals.begin(); it != m_early_signals.end();) {
        if (now - it->second.at < k_early_entry_ttl) {
            ++it;
            continue;
        }
        k_log.emit(log::Level::info, "link erken sinyal: {} için {} sinyal süresi dolduğundan atıldı", it->first,
                   it->second.signals.size());
        it = m_early_signals.erase(it);
    }
}

SessionRegistry::EarlyStored SessionRegistry::store_early_signal(const std::string& session_id,
                                                                 std::int64_t from_device_id, signal::Sig sig,
                                                                 const boost::asio::any_io_executor& executor) {
    std::set<std::int64_t> connecting;
    {
        std::lock_guard lock(m_connecting_mutex);
        connecting = m_connecting;
    }
    EarlyStored stored;
    std::lock_guard lock(m_early_signals_mutex);
    expire_early_signals();
    auto it = m_early_signals.find(session_id);
    if (it == m_early_signals.end()) {
        if (m_early_signals.size() >= k_early_signal_ids_max) {
            // The oldest id whose sender nothing here is connecting with, else the oldest of all.
            const auto rank = [&](const EarlySignals& e) {
                const bool awaited = !e.signals.empty() && connecting.contains(e.signals.front().from_device_id);
                return std::pair{awaited, e.order};
            };
            auto victim = std::min_element(m_early_signals.begin(), m_early_signals.end(),
                                           [&](const auto& x, const auto& y) { return rank(x.second) < rank(y.second); });
            if (early_drop_logged(executor))
                k_log.emit(log::Level::info, "link erken sinyal: {} için {} sinyal {} için yer açmak üzere atıldı",
                           victim->first, victim->second.signals.size(), session_id);
            stored.evicted = victim->first;
            m_early_signals.erase(victim);
        }
        it = m_early_signals.emplace(session_id, EarlySignals{clock().now(), {}, ++m_early_order}).first;
    }
    if (it->second.signals.size() >= k_early_signals_per_id_max) {
        if (early_drop_logged(executor))
            k_log.emit(log::Level::info, "link erken sinyal: {} için {} sinyal sınırı doldu, sinyal atıldı", session_id,
                       k_early_signals_per_id_max);
        return stored;
    }
    it->second.signals.push_back({from_device_id, std::move(sig)});
    stored.kept = true;
    return stored;
}

std::vector<EarlySignal> SessionRegistry::take_early_signals(const std::string& session_id) {
    std::lock_guard lock(m_early_signals_mutex);
    expire_early_signals();
    auto node = m_early_signals.extract(session_id);
    return node ? std::move(node.mapped().signals) : std::vector<EarlySignal>{};
}

void SessionRegistry::drop_early(const std::string& session_id) {
    {
        std::lock_guard lock(m_early_signals_mutex);
        m_early_signals.erase(session_id);
    }
    std::lock_guard lock(m_early_accepts_mutex);
    m_early_accepts.erase(session_id);
}

std::size_t SessionRegistry::early_signal_ids() const {
    std::lock_guard lock(m_early_signals_mutex);
    return m_early_signals.size();
}

void SessionRegistry::set_availability(TurnAvailability turn, TunnelAvailability tunnel) {
    {
        std::lock_guard lock(m_turn_mutex);
        m_turn = std::move(turn);
    }
    std::lock_guard lock(m_tunnel_mutex);
    m_tunnel = std::move(tunnel);
}

std::optional<TurnAvailability> SessionRegistry::turn_availability() const {
    std::lock_guard lock(m_turn_mutex);
    return m_turn;
}

std::optional<TunnelAvailability> SessionRegistry::tunnel_availability() const {
    std::lock_guard lock(m_tunnel_mutex);
    return m_tunnel;
}

void SessionRegistry::add_no_auto_connect(std::int64_t device_id) {
    std::lock_guard lock(m_no_auto_mutex);
    m_no_auto_connect.insert(device_id);
}

void SessionRegistry::remove_no_auto_connect(std::int64_t device_id) {
    std::lock_guard lock(m_no_auto_mutex);
    m_no_auto_connect.erase(device_id);
}

bool SessionRegistry::no_auto_connect(std::int64_t device_id) const {
    std::lock_guard lock(m_no_auto_mutex);
    return m_no_auto_connect.contains(device_id);
}

void link_registry_install(std::shared_ptr<SessionRegistry> registry) {
    std::lock_guard lock(registry_slot_mutex());
    if (!registry_slot()) registry_slot() = std::move(registry);
}

std::shared_ptr<SessionRegistry> link_registry() {
    std::lock_guard lock(registry_slot_mutex());
    return registry_slot();
}

}  // namespace velorn::core::link::connect
