#pragma once
// Jobs under way by key (a program, an extension): at most `per_key` of one key at once. A party whose
// every job waits long (a device or a program that never answers) then holds only its share of the
// blocking pool, and a job past it is refused at once instead of queueing behind the others. A ticket
// holds its place until it goes, however the job ends (dropped unrun included). A job may take more
// than one place (the bytes it holds, say), all or none.

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velorn::core::ctx {

class KeyedGate {
    struct Counts {
        std::mutex mutex;  // held only to count
        std::map<std::string, std::size_t, std::less<>> under_way;
    };

public:
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept
            : m_counts(std::move(o.m_counts)), m_key(std::move(o.m_key)), m_places(o.m_places) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (!m_counts) return;
            std::lock_guard lock(m_counts->mutex);
            auto it = m_counts->under_way.find(m_key);
            if (it == m_counts->under_way.end()) return;
            it->second -= m_places;
            if (it->second == 0) m_counts->under_way.erase(it);
        }

    private:
        friend class KeyedGate;
        Ticket(std::shared_ptr<Counts> counts, std::string key, std::size_t places)
            : m_counts(std::move(counts)), m_key(std::move(key)), m_places(places) {}
        std::shared_ptr<Counts> m_counts;  // empty once moved from
        std::string m_key;
        std::size_t m_places;
    };

    explicit KeyedGate(std::size_t per_key) : m_per_key(per_key), m_counts(std::make_shared<Counts>()) {}
    KeyedGate(const KeyedGate&) = delete;
    KeyedGate& operator=(const KeyedGate&) = delete;

    // `places` among the key's (one by default), or none when fewer than that are free; taking none
    // counts as one.
    std::optional<Ticket> enter(std::string key, std::size_t places = 1) {
        places = std::max<std::size_t>(places, 1);
        std::lock_guard lock(m_counts->mutex);
        auto it = m_counts->under_way.find(key);
        const std::size_t n = it == m_counts->under_way.end() ? 0 : it->second;
        if (places > m_per_key || n > m_per_key - places) return std::nullopt;
        if (it == m_counts->under_way.end()) it = m_counts->under_way.emplace(key, 0).first;
        it->second += places;
        return Ticket(m_counts, std::move(key), places);
    }

    std::size_t per_key() const { return m_per_key; }

private:
    std::size_t m_per_key;
    std::shared_ptr<Counts> m_counts;  // tickets share it: one may outlive the gate
};

}  // namespace velorn::core::ctx
