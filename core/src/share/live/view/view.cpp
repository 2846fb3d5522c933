#include "core/src/share/live/view/view.hpp"

namespace velorn::core::share {

std::shared_ptr<WsFeed> P2pView::body_of(std::uint32_t id) {
    std::lock_guard lock(pending_mutex);
    auto it = pending.find(id);
    return it == pending.end() ? nullptr : it->second.body;
}

void P2pView::drop_pending(std::uint32_t id) {
    std::shared_ptr<WsFeed> body;
    {
        std::lock_guard lock(pending_mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return;
        body = it->second.body;
        pending.erase(it);  // an unanswered head is cancelled
    }
    body->end();
}

std::shared_ptr<WsFeed> P2pView::socket_of(std::uint32_t id) {
    std::lock_guard lock(sockets_mutex);
    auto it = sockets.find(id);
    return it == sockets.end() ? nullptr : it->second;
}

std::shared_ptr<P2pView> P2pViews::put(std::shared_ptr<P2pView> view) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_views[view->code];
    return std::exchange(slot, std::move(view));
}

std::shared_ptr<P2pView> P2pViews::take(const std::string& code, const std::optional<std::string>& session) {
    std::lock_guard lock(m_mutex);
    auto it = m_views.find(code);
    if (it == m_views.end() || (session && it->second->session != *session)) return nullptr;
    auto view = std::move(it->second);
    m_views.erase(it);
    return view;
}

std::shared_ptr<P2pView> P2pViews::find(const std::string& code) const {
    std::lock_guard lock(m_mutex);
    auto it = m_views.find(code);
    return it == m_views.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<P2pView>> P2pViews::take_all() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<P2pView>> out;
    for (auto& [code, view] : m_views) out.push_back(std::move(view));
    m_views.clear();
    return out;
}

}  // namespace velorn::core::share
