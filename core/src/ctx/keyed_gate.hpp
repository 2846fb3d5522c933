#pragma once
// Jobs under way by key (a program, an extension): at most `per_key` of one key at once. A party whose
// every job waits long (a device or a program that never answers) then holds only its share of the
// blocking pool, and a job past it is refused at once instead of queueing behind the others. A ticket
// holds its place until it goes, however the job ends (dropped unrun included).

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
        Ticket(Ticket&& o) noexcept : m_counts(std::move(o.m_counts)), m_key(std::move(o.m_key)) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (!m_counts) return;
            std::lock_guard lock(m_counts->mutex);
            if (auto it = m_counts->under_way.find(m_key); it != m_counts->under_way.end() && --it->second == 0)
                m_counts->under_way.erase(it);
        }

    private:
        friend class KeyedGate;
        Ticket(std::shared_ptr<Counts> counts, std::string key) : m_counts(std::move(counts)), m_key(std::move(key)) {}
        std::shared_ptr<Counts> m_counts;  // empty once moved from
        std::string m_key;
    };

    explicit KeyedGate(std::size_t per_key) : m_per_key(per_key), m_counts(std::make_shared<Counts>()) {}
    KeyedGate(const KeyedGate&) = delete;
    KeyedGate& operator=(const KeyedGate&) = delete;

    // A place among the key's jobs, or none when `per_key` of them are under way.
    std::optional<Ticket> enter(std::string key) {
        std::lock_guard lock(m_counts->mutex);
        auto& n = m_counts->under_way[key];
        if (n >= m_per_key) return std::nullopt;
        ++n;
        return Ticket(m_counts, std::move(key));
    }

    std::size_t per_key() const { return m_per_key; }

private:
    std::size_t m_per_key;
    std::shared_ptr<Counts> m_counts;  // tickets share it: one may outlive the gate
};

}  // namespace velorn::core::ctx
