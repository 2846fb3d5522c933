#include "core/src/share/live/registry.hpp"

#include <algorithm>

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::share {

void StopSignal::raise() {
    std::map<std::uint64_t, std::function<void()>> actions;
    {
        std::lock_guard lock(m_actions_mutex);
        m_raised.store(true);
        actions.swap(m_actions);
    }
    m_wake.wake_all();
    for (auto& [id, action] : actions) action();
}

std::uint64_t StopSignal::on_raise(std::function<void()> action) {
    {
        std::lock_guard lock(m_actions_mutex);
        if (!m_raised.load()) {
            const std::uint64_t id = m_next_action++;
            m_actions.emplace(id, std::move(action));
            return id;
        }
    }
    action();
    return 0;
}

void StopSignal::forget(std::uint64_t id) {
    std::lock_guard lock(m_actions_mutex);
    m_actions.erase(id);
}

boost::asio::awaitable<void> StopSignal::wait() {
    while (!m_raised.load()) {
        auto woken = m_wake.wait();
        if (m_raised.load()) break;  // raised between the look and the wait
        co_await ctx::async_join(std::move(woken));
    }
}

void p2p_close_peer(P2pViewer& viewer, const std::string& reason) {
    viewer.stop->raise();
    if (viewer.peer) viewer.peer->close(reason);
}

// ---- ViewerSlot ----

ViewerSlot::ViewerSlot(std::shared_ptr<P2pHost> host, std::string from, bool counted)
    : m_host(std::move(host)), m_from(std::move(from)), m_counted(counted) {}

ViewerSlot::ViewerSlot(ViewerSlot&& other) noexcept
    : m_host(std::move(other.m_host)), m_from(std::move(other.m_from)), m_counted(other.m_counted) {
    other.m_counted = false;
}

ViewerSlot::~ViewerSlot() {
    if (m_host) m_host->release(m_counted);
}

// ---- P2pHost ----

P2pHost::P2pHost(ShareSettings settings)
    : m_settings([&] {
          settings.max_viewers = std::clamp(settings.max_viewers, 1u, k_max_viewers_cap);
          return std::move(settings);
      }()) {}

Result<ViewerSlot> P2pHost::reserve(const std::string& from) {
    std::lock_guard lock(m_mutex);
    if (m_viewers.contains(from)) return ViewerSlot(shared_from_this(), from, false);
    if (m_viewers.size() + m_reserved >= m_settings.max_viewers)
        return fail(Error::message("İzleyici sınırı dolu"));
    ++m_reserved;
    return ViewerSlot(shared_from_this(), from, true);
}

void P2pHost::release(bool counted) {
    if (!counted) return;
    std::lock_guard lock(m_mutex);
    --m_reserved;
}

std::optional<P2pViewer> P2pHost::record(ViewerSlot slot, P2pViewer viewer) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return viewer;
    if (slot.m_counted) {
        slot.m_counted = false;  // the place now belongs to the recorded viewer
        --m_reserved;
    }
    slot.m_host.reset();
    auto [it, inserted] = m_viewers.try_emplace(slot.m_from);
    std::optional<P2pViewer> replaced;
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(viewer);
    return replaced;
}

std::shared_ptr<link::rtc::PeerConnection> P2pHost::peer_for(const std::string& from,
                                                             const std::string& session) const {
    std::lock_guard lock(m_mutex);
    auto it = m_viewers.find(from);
    if (it == m_viewers.end() || it->second.session != session) return nullptr;
    return it->second.peer;
}

std::optional<P2pViewer> P2pHost::remove(const std::string& from, std::optional<std::string> session) {
    std::lock_guard lock(m_mutex);
    auto it = m_viewers.find(from);
    if (it == m_viewers.end() || (session && it->second.session != *session)) return std::nullopt;
    P2pViewer viewer = std::move(it->second);
    m_viewers.erase(it);
    return viewer;
}

std::optional<P2pViewer> P2pHost::drop(const std::string& from) {
    std::lock_guard lock(m_mutex);
    auto it = m_viewers.find(from);
    if (it == m_viewers.end()) return std::nullopt;
    P2pViewer viewer = std::move(it->second);
    m_viewers.erase(it);
    m_admitted.erase(viewer.user);
    return viewer;
}

std::vector<P2pViewer> P2pHost::stop() {
    std::vector<P2pViewer> out;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (auto& [id, viewer] : m_viewers) out.push_back(std::move(viewer));
        m_viewers.clear();
    }
    m_ended->raise();  // outside the lock: what it runs may ask this share again
    return out;
}

std::vector<P2pHost::ViewerInfo> P2pHost::viewers() const {
    std::lock_guard lock(m_mutex);
    std::vector<ViewerInfo> out;
    for (const auto& [id, viewer] : m_viewers) out.push_back({id, viewer.user, viewer.peer});
    return out;
}

bool P2pHost::admitted(const std::string& user) const {
    std::lock_guard lock(m_mutex);
    return m_admitted.contains(user);
}

bool P2pHost::admit(const std::string& user) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return false;
    m_admitted.insert(user);
    return true;
}

std::shared_ptr<void> P2pHost::on_stop(std::function<void()> action) const {
    struct Registered {
        std::shared_ptr<StopSignal> ended;
        std::uint64_t id;
        ~Registered() {
            if (id != 0) ended->forget(id);
        }
    };
    const std::uint64_t id = m_ended->on_raise(std::move(action));
    return std::make_shared<Registered>(m_ended, id);
}

// ---- P2pHosts ----

std::shared_ptr<P2pHost> P2pHosts::start(std::shared_ptr<P2pHost> host) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_hosts[host->settings().code];
    std::shared_ptr<P2pHost> replaced = std::move(slot);
    slot = std::move(host);
    return replaced;
}

std::shared_ptr<P2pHost> P2pHosts::remove(const std::string& code) {
    std::lock_guard lock(m_mutex);
    auto it = m_hosts.find(code);
    if (it == m_hosts.end()) return nullptr;
    auto host = std::move(it->second);
    m_hosts.erase(it);
    return host;
}

std::shared_ptr<P2pHost> P2pHosts::find(const std::string& code) const {
    std::lock_guard lock(m_mutex);
    auto it = m_hosts.find(code);
    return it == m_hosts.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<P2pHost>> P2pHosts::take_all() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<P2pHost>> out;
    for (auto& [code, host] : m_hosts) out.push_back(std::move(host));
    m_hosts.clear();
    return out;
}

}  // namespace velorn::core::share
