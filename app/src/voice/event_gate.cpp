#include "app/src/voice/event_gate.hpp"

#include "core/src/base/log.hpp"

namespace velorn::app::voice {

namespace {
inline constexpr log::Target k_log{"app::voice::client"};
}  // namespace

VoiceEventGate::Kind& VoiceEventGate::kind(std::string_view event) {
    for (auto& k : m_kinds)
        if (k.event == event) return k;
    return m_kinds.emplace_back(Kind{std::string(event), std::nullopt, std::nullopt});
}

void VoiceEventGate::emit(Kind& k, const nlohmann::ordered_json& payload, Clock::time_point now) {
    k.last = now;
    k.held.reset();
    try {
        m_emit(k.event, payload);
    } catch (const std::exception& e) {
        k_log.warn("voice: event {} not delivered: {}", k.event, e.what());
    }
}

void VoiceEventGate::offer(std::string_view event, nlohmann::ordered_json payload, Clock::time_point now) {
    const std::lock_guard lock(m_lock);
    auto& k = kind(event);
    if (k.last && now - *k.last < k_voice_event_spacing) {
        k.held = std::move(payload);
        return;
    }
    emit(k, payload, now);
}

void VoiceEventGate::flush(Clock::time_point now) {
    const std::lock_guard lock(m_lock);
    flush_held(now, false);
}

void VoiceEventGate::flush_held(Clock::time_point now, bool ignore_spacing) {
    for (auto& k : m_kinds) {
        if (!k.held || (!ignore_spacing && k.last && now - *k.last < k_voice_event_spacing)) continue;
        const auto payload = std::move(*k.held);
        emit(k, payload, now);
    }
}

void VoiceEventGate::send(std::string_view event, const nlohmann::ordered_json& payload,
                          Clock::time_point now) {
    const std::lock_guard lock(m_lock);
    emit(kind(event), payload, now);
}

void VoiceEventGate::end_with(std::string_view event, const nlohmann::ordered_json& payload,
                              Clock::time_point now) {
    const std::lock_guard lock(m_lock);
    auto& k = kind(event);
    k.held.reset();
    flush_held(now, true);
    emit(k, payload, now);
}

}  // namespace velorn::app::voice
