#include "core/src/link/signal/signal_out.hpp"

#include <nlohmann/json.hpp>

namespace velorn::core::link::signal {

SignalOut::SignalOut(std::shared_ptr<const ctx::Emitter> emitter, const Clock& clock)
    : m_emitter(std::move(emitter)), m_clock(clock) {}

chan::ChanResult<void> SignalOut::send(std::string_view session_id, const Sig& sig) {
    const nlohmann::ordered_json payload = sig_to_json(sig);
    // Text that is not UTF-8 cannot be written as JSON; like an oversized message it is not sent.
    std::string text;
    try {
        text = payload.dump();
    } catch (const nlohmann::json::exception&) {
        return chan::chan_fail(chan::ChanError::too_large());
    }
    if (text.size() > k_signal_max_bytes) return chan::chan_fail(chan::ChanError::too_large());
    {
        const auto now = m_clock.now();
        std::lock_guard lock(m_mutex);
        while (!m_window.empty() && m_window.front() <= now && now - m_window.front() >= k_signal_window)
            m_window.pop_front();
        if (m_window.size() >= k_signal_max_per_window) return chan::chan_fail(chan::ChanError::text("rate_limited"));
        m_window.push_back(now);
    }
    if (m_emitter && *m_emitter) {
        nlohmann::ordered_json event;
        event["sessionId"] = std::string(session_id);
        event["payload"] = payload;
        (*m_emitter)("link:signal-out", event);
    }
    return {};
}

}  // namespace velorn::core::link::signal
