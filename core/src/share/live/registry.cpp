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

ViewerSlot::ViewerSlot(std::shared_ptr<P2pHost> host, std::string from, std::shared_ptr<OfferEnd> end)
    : m_host(std::move(host)), m_from(std::move(from)), m_end(std::move(end)) {}

ViewerSlot::ViewerSlot(ViewerSlot&& other) noexcept
    : m_host(std::move(other.m_host)),
      m_from(std::move(other.m_from)),
      m_end(std::move(other.m_end)) {}

ViewerSlot::~ViewerSlot() {
    if (m_host) m_host->release(*this);
}

std::function<std::shared_ptr<void>(std::function<void()>)> ViewerSlot::on_end() const {
    return [signal = m_end->signal](std::function<void()> action) -> std::shared_ptr<void> {
        struct Registered {
            std::shared_ptr<StopSignal> signal;
            std::uint64_t id;
            ~Registered() {
                if (id != 0) signal->forget(id);
            }
        };
        const std::uint64_t id = signal->on_raise(std::move(action));
        return std::make_shared<Registered>(signal, id);
    };
}

// ---- P2pHost ----

P2pHost::P2pHost(ShareSettings settings)
    : m_settings([&] {
          settings.max_viewers = std::clamp(settings.max_viewers, 1u, k_max_viewers_cap);
          return std::move(settings);
      }()) {}

Result<ViewerSlot> P2pHost::reserve(const std::string& from, const std::string& user) {
    auto end = std::make_shared<OfferEnd>();
    end->user = user;
    std::vector<std::shared_ptr<OfferEnd>> superseded;
    std::optional<ViewerSlot> slot;
    {
        std::lock_guard lock(m_mutex);
        end->ended = m_stopped;  // a stopped share answers nothing; its signal is never raised again
        if (m_stopped) end->signal->raise();  // nothing waits on it yet
        // The viewer's newer offer ends its older ones still being answered (their questions close):
        // one viewer keeps at most one offer, and one question, open. A place one of them held
        // passes to the newer offer.
        bool place = false;
        auto [first, last] = m_offers.equal_range(from);
        for (auto it = first; it != last; ++it) {
            OfferEnd& older = *it->second;
            if (older.counted && !place) {
                older.counted = false;
                place = true;
            }
            if (older.ended) continue;
            older.ended = true;
            superseded.push_back(it->second);
        }
        if (!m_viewers.contains(from)) {
            if (!place && m_viewers.size() + m_reserved >= m_settings.max_viewers) {
                for (auto& older : superseded) older->ended = false;  // refused: nothing changed
                superseded.clear();
                return fail(Error::message("İzleyici sınırı dolu"));
            }
            if (!place) ++m_reserved;
            end->counted = true;
        } else if (place) {
            --m_reserved;  // recorded meanwhile: the renewal needs no place
        }
        m_offers.emplace(from, end);
        slot.emplace(ViewerSlot(shared_from_this(), from, std::move(end)));
    }
    for (auto& older : superseded) older->signal->raise();  // outside the lock, as in drop()
    return std::move(*slot);
}

void P2pHost::forget_offer(const ViewerSlot& slot) {
    auto [first, last] = m_offers.equal_range(slot.m_from);
    for (auto it = first; it != last; ++it) {
        if (it->second == slot.m_end) {
            m_offers.erase(it);
            return;
        }
    }
}

void P2pHost::release(ViewerSlot& slot) {
    std::lock_guard lock(m_mutex);
    if (slot.m_end->counted) {
        slot.m_end->counted = false;
        --m_reserved;
    }
    forget_offer(slot);
}

std::optional<P2pViewer> P2pHost::record(ViewerSlot slot, P2pViewer viewer) {
    std::lock_guard lock(m_mutex);
    if (m_stopped || slot.m_end->ended) return viewer;
    if (slot.m_end->counted) {
        slot.m_end->counted = false;  // the place now belongs to the recorded viewer
        --m_reserved;
    }
    forget_offer(slot);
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
    std::optional<P2pViewer> out;
    std::vector<std::shared_ptr<OfferEnd>> ended;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_viewers.find(from); it != m_viewers.end()) {
            out = std::move(it->second);
            m_viewers.erase(it);
            m_admitted.erase(out->user);
        }
        // An offer of the dropped user that was admitted before the drop is not answered after it.
        const std::string* user = out && !out->user.empty() ? &out->user : nullptr;
        for (auto& [offer_from, end] : m_offers) {
            if (end->ended || (offer_from != from && !(user && end->user == *user))) continue;
            end->ended = true;
            ended.push_back(end);
        }
    }
    for (auto& end : ended) end->signal->raise();  // outside the lock: what it runs may ask this share again
    return out;
}

std::vector<P2pViewer> P2pHost::stop() {
    std::vector<P2pViewer> out;
    std::vector<std::shared_ptr<OfferEnd>> ended;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (auto& [id, viewer] : m_viewers) out.push_back(std::move(viewer));
        m_viewers.clear();
        for (auto& [from, end] : m_offers) {
            end->ended = true;
            ended.push_back(end);
        }
    }
    for (auto& end : ended) end->signal->raise();  // outside the lock, as in drop()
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

bool P2pHost::admit(const std::string& user, const ViewerSlot& slot) {
    std::lock_guard lock(m_mutex);
    if (m_stopped || slot.m_end->ended) return false;
    m_admitted.insert(user);
    return true;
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
