#include "app/src/confirm/broker_state.hpp"

#include <nlohmann/json.hpp>

namespace velorn::app::confirm {

nlohmann::ordered_json write_confirm_request(const ConfirmRequest& r) {
    nlohmann::ordered_json out;
    out["id"] = r.id;
    out["kind"] = r.kind;
    out["timeoutSecs"] = r.timeout_secs;
    out["expiresAt"] = r.expires_at;
    out["data"] = r.data ? *r.data : nlohmann::ordered_json(nullptr);
    return out;
}

void ConfirmBrokerState::add(ConfirmRequest request) {
    std::lock_guard lock(m_mutex);
    m_answers.erase(request.id);
    m_pending[request.id] = std::move(request);
}

bool Askers::join() {
    std::lock_guard lock(m_mutex);
    if (m_all_left) return false;
    ++m_callers;
    return true;
}

void Askers::leave() {
    std::function<void()> end;
    {
        std::lock_guard lock(m_mutex);
        if (m_all_left || --m_callers > 0) return;
        m_all_left = true;
        end = std::move(m_end);
    }
    if (end) end();
}

void Askers::on_all_left(std::function<void()> end) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_all_left) {
            m_end = std::move(end);
            return;
        }
    }
    end();
}

std::optional<ConfirmBrokerState::Joined> ConfirmBrokerState::add_or_join(ConfirmRequest request,
                                                                          core::ctx::Pending<bool> answer,
                                                                          std::shared_ptr<Askers> askers) {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, open] : m_pending) {
        if (open.kind != request.kind) continue;
        const bool same_data = (!open.data && !request.data) ||
                               (open.data && request.data && *open.data == *request.data);
        auto it = m_answers.find(id);
        if (same_data && it != m_answers.end() && it->second.askers->join()) return it->second;
    }
    m_answers.insert_or_assign(request.id, Joined{std::move(answer), std::move(askers)});
    m_pending[request.id] = std::move(request);
    return std::nullopt;
}

void ConfirmBrokerState::remove(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_pending.erase(id);
    m_answers.erase(id);
}

std::vector<ConfirmRequest> ConfirmBrokerState::pending() const {
    std::lock_guard lock(m_mutex);
    std::vector<ConfirmRequest> out;
    for (const auto& [id, r] : m_pending) out.push_back(r);
    return out;
}

std::uint64_t ConfirmBrokerState::enter(std::function<void(Release)> start) {
    std::uint64_t ticket;
    {
        std::lock_guard lock(m_mutex);
        ticket = m_next_ticket++;
        if (m_dialog_open) {
            m_waiting.emplace_back(ticket, std::move(start));
            return ticket;
        }
        m_dialog_open = true;
    }
    start([this] { leave(); });
    return ticket;
}

bool ConfirmBrokerState::withdraw(std::uint64_t ticket) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->first == ticket) {
            m_waiting.erase(it);
            return true;
        }
    }
    return false;
}

void ConfirmBrokerState::leave() {
    std::function<void(Release)> next;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.empty()) {
            m_dialog_open = false;
            return;
        }
        next = std::move(m_waiting.front().second);
        m_waiting.pop_front();
    }
    next([this] { leave(); });
}

}  // namespace velorn::app::confirm
