#include "core/src/link/consent/list.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/src/base/clock.hpp"

namespace velorn::core::link::consent {
namespace {

struct ConsentState {
    std::mutex entries_mutex;  // the entries and the pause: an add and a pause never interleave
    std::vector<ConsentEntry> entries;
    std::optional<std::chrono::steady_clock::time_point> pause;
    std::atomic<std::uint64_t> next_id{0};
    std::mutex listener_mutex;
    std::shared_ptr<const ConsentListener> listener;
};

ConsentState& state() {
    static ConsentState s;
    return s;
}

bool paused_locked(const ConsentState& s) { return s.pause && std::chrono::steady_clock::now() < *s.pause; }

void pause_locked(ConsentState& s, std::int64_t seconds, std::int64_t nanoseconds) {
    s.pause = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
}

}  // namespace

std::optional<std::uint64_t> consent_add(session::PeerRecord peer, audit::ConsentScope scope, std::uint8_t kind,
                                         std::uint8_t channel, std::weak_ptr<session::LinkHandle> link) {
    auto& s = state();
    const auto since = static_cast<std::uint64_t>(SystemClock::instance().unix_millis());
    std::uint64_t id = 0;
    {
        std::lock_guard lock(s.entries_mutex);
        if (paused_locked(s)) return std::nullopt;
        id = s.next_id.fetch_add(1) + 1;
        s.entries.push_back(ConsentEntry{std::move(peer), id, since, scope, kind, channel, std::move(link)});
    }
    consent_notify_listener();
    return id;
}

std::vector<ConsentEntry> consent_list() {
    auto& s = state();
    std::lock_guard lock(s.entries_mutex);
    return s.entries;
}

std::optional<ConsentEntry> consent_remove(std::uint64_t id) {
    auto& s = state();
    std::optional<ConsentEntry> removed;
    {
        std::lock_guard lock(s.entries_mutex);
        auto it = std::find_if(s.entries.begin(), s.entries.end(),
                               [id](const ConsentEntry& e) { return e.id == id; });
        if (it == s.entries.end()) return std::nullopt;
        removed = std::move(*it);
        s.entries.erase(it);
    }
    consent_notify_listener();
    return removed;
}

void consent_set_listener(std::shared_ptr<const ConsentListener> listener) {
    auto& s = state();
    std::lock_guard lock(s.listener_mutex);
    s.listener = std::move(listener);
}

void consent_notify_listener() {
    auto& s = state();
    std::shared_ptr<const ConsentListener> listener;
    {
        std::lock_guard lock(s.listener_mutex);
        listener = s.listener;
    }
    if (listener && *listener) (*listener)();
}

void consent_pause_until(std::int64_t seconds, std::int64_t nanoseconds) {
    auto& s = state();
    std::lock_guard lock(s.entries_mutex);
    pause_locked(s, seconds, nanoseconds);
}

std::vector<ConsentEntry> consent_pause_and_list(std::int64_t seconds, std::int64_t nanoseconds) {
    auto& s = state();
    std::lock_guard lock(s.entries_mutex);
    pause_locked(s, seconds, nanoseconds);
    return s.entries;
}

bool consent_is_paused() {
    auto& s = state();
    std::lock_guard lock(s.entries_mutex);
    return paused_locked(s);
}

}  // namespace velorn::core::link::consent
