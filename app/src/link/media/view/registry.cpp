#include "app/src/link/media/view/registry.hpp"

#include <map>
#include <mutex>
#include <set>

namespace velorn::app::link::media::view {
namespace {

template <class T>
struct Locked {
    std::mutex mutex;
    T value;
};

Locked<std::map<std::int64_t, std::shared_ptr<ViewSession>>>& view_table() {
    static Locked<std::map<std::int64_t, std::shared_ptr<ViewSession>>> table;
    return table;
}

Locked<std::map<std::int64_t, std::pair<std::uint16_t, std::uint16_t>>>& pending_sizes() {
    static Locked<std::map<std::int64_t, std::pair<std::uint16_t, std::uint16_t>>> table;
    return table;
}

Locked<std::set<std::int64_t>>& pending_views() {
    static Locked<std::set<std::int64_t>> table;
    return table;
}

Locked<std::map<std::string, TimePoint>>& notice_times() {
    static Locked<std::map<std::string, TimePoint>> table;
    return table;
}

}  // namespace

std::shared_ptr<ViewSession> view_table_insert(std::shared_ptr<ViewSession> session) {
    auto& t = view_table();
    std::lock_guard lock(t.mutex);
    auto& slot = t.value[session->device()];
    return std::exchange(slot, std::move(session));
}

void view_table_remove(const ViewSession& session) {
    std::shared_ptr<ViewSession> removed;  // released after the lock
    auto& t = view_table();
    std::lock_guard lock(t.mutex);
    auto it = t.value.find(session.device());
    if (it != t.value.end() && it->second.get() == &session) {
        removed = std::move(it->second);
        t.value.erase(it);
    }
}

std::shared_ptr<ViewSession> view_registry_get(std::int64_t device) {
    auto& t = view_table();
    std::lock_guard lock(t.mutex);
    auto it = t.value.find(device);
    return it == t.value.end() ? nullptr : it->second;
}

bool view_is_active(std::int64_t device) { return view_registry_get(device) != nullptr; }

std::vector<std::int64_t> view_list_devices() {
    auto& t = view_table();
    std::lock_guard lock(t.mutex);
    std::vector<std::int64_t> ids;
    for (const auto& [id, _] : t.value) ids.push_back(id);
    return ids;
}

std::pair<std::uint16_t, std::uint16_t> view_pending_size_take(std::int64_t device) {
    auto& t = pending_sizes();
    std::lock_guard lock(t.mutex);
    auto node = t.value.extract(device);
    return node ? node.mapped() : std::pair<std::uint16_t, std::uint16_t>{0, 0};
}

void view_pending_size_put(std::int64_t device, std::uint16_t w, std::uint16_t h) {
    auto& t = pending_sizes();
    std::lock_guard lock(t.mutex);
    t.value[device] = {w, h};
}

bool view_pending_contains(std::int64_t device) {
    auto& t = pending_views();
    std::lock_guard lock(t.mutex);
    return t.value.contains(device);
}

void view_pending_insert(std::int64_t device) {
    auto& t = pending_views();
    std::lock_guard lock(t.mutex);
    t.value.insert(device);
}

void view_pending_erase(std::int64_t device) {
    auto& t = pending_views();
    std::lock_guard lock(t.mutex);
    t.value.erase(device);
}

bool view_notice_throttle(const std::string& key, const Clock& clock) {
    auto& t = notice_times();
    std::lock_guard lock(t.mutex);
    const auto now = clock.now();
    auto [it, inserted] = t.value.try_emplace(key, now);
    if (inserted) return true;
    if (now - it->second < std::chrono::seconds(5)) return false;
    it->second = now;
    return true;
}

}  // namespace velorn::app::link::media::view
