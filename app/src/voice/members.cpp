#include "app/src/voice/members.hpp"

namespace velorn::app::voice {

namespace {

// Room for one more member: at the limit, the member silent longest gives its place; while every
// member speaks (or the page has not yet been told it stopped) there is none: its speaking would
// never be reported ended.
bool voice_member_room(std::map<std::string, VoiceMember>& members) {
    if (members.size() < k_voice_member_limit) return true;
    auto quietest = members.end();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->second.speaking || it->second.announced) continue;
        if (quietest == members.end() || it->second.last_heard < quietest->second.last_heard) quietest = it;
    }
    if (quietest == members.end()) return false;
    members.erase(quietest);
    return true;
}

// The page has yet to hear the member's `speaking`, and its last news of the member is at least the
// spacing old.
bool voice_member_due(const VoiceMember& m, std::chrono::steady_clock::time_point now) {
    return m.announced != m.speaking && now - m.announced_at >= k_voice_speaking_spacing;
}

// Room for one more change in the window (a new window begins with the first change after one ends).
bool voice_speaking_take(VoiceSpeakingBudget& b, std::chrono::steady_clock::time_point now) {
    if (b.told == 0 || now - b.window_start >= k_voice_speaking_window) {
        b.window_start = now;
        b.told = 0;
    }
    if (b.told >= k_voice_speaking_per_window) return false;
    ++b.told;
    return true;
}

void voice_member_announce(VoiceMember& m, std::chrono::steady_clock::time_point now) {
    m.announced = m.speaking;
    m.announced_at = now;
}

}  // namespace

bool voice_member_heard(VoiceAudioState& audio, const VoiceUlawTable& table, const VoiceMemberAudio& heard,
                        std::chrono::steady_clock::time_point now, const std::function<bool()>& in_room) {
    const std::lock_guard members(audio.members_lock);
    if (!in_room()) return false;
    float gain = 1.0f;
    {
        const std::lock_guard volumes(audio.volumes_lock);
        if (const auto v = audio.volumes.find(heard.user_id); v != audio.volumes.end()) gain = v->second;
    }
    auto it = audio.members.find(heard.user_id);
    if (it == audio.members.end() && !voice_member_room(audio.members)) return false;
    const bool created = it == audio.members.end();
    if (created) it = audio.members.try_emplace(heard.user_id).first;
    auto& m = it->second;
    if (created) {
        m.gain = gain;
        m.last_heard = now;
    }
    for (const std::uint8_t b : heard.ulaw) m.queue.push_back(table[b]);
    if (m.queue.size() > k_voice_queue_limit) {
        m.queue.erase(m.queue.begin(), m.queue.begin() + static_cast<std::ptrdiff_t>(m.queue.size() - k_voice_queue_limit));
    }
    m.last_heard = now;
    if (m.speaking) return false;
    m.speaking = true;
    if (!voice_member_due(m, now)) return false;
    auto& budget = audio.speaking_budget;
    if (budget.backlog || !voice_speaking_take(budget, now)) {
        budget.backlog = true;
        return false;
    }
    voice_member_announce(m, now);
    return true;
}

std::vector<VoiceSpeakingChange> voice_speaking_changes(VoiceAudioState& audio, std::chrono::steady_clock::time_point now) {
    std::vector<VoiceSpeakingChange> changes;
    const std::lock_guard members(audio.members_lock);
    for (auto& [id, m] : audio.members)
        if (m.speaking && now - m.last_heard > k_voice_speaking_hold) m.speaking = false;
    auto& budget = audio.speaking_budget;
    budget.backlog = false;
    if (audio.members.empty()) return changes;
    const auto start = audio.members.lower_bound(budget.resume_at);
    auto it = start == audio.members.end() ? audio.members.begin() : start;
    const auto first = it;
    do {
        auto& [id, m] = *it;
        if (voice_member_due(m, now)) {
            if (!voice_speaking_take(budget, now)) {
                budget.backlog = true;
                budget.resume_at = id;
                return changes;
            }
            voice_member_announce(m, now);
            changes.push_back({id, m.speaking});
        }
        if (++it == audio.members.end()) it = audio.members.begin();
    } while (it != first);
    budget.resume_at.clear();
    return changes;
}

std::vector<std::string> voice_members_clear(VoiceAudioState& audio) {
    std::vector<std::string> speaking;
    const std::lock_guard members(audio.members_lock);
    for (const auto& [id, m] : audio.members)
        if (m.announced) speaking.push_back(id);
    audio.members.clear();
    audio.speaking_budget.backlog = false;
    audio.speaking_budget.resume_at.clear();
    return speaking;
}

}  // namespace velorn::app::voice
