#pragma once
// The ring of the last 30 breadcrumbs: short notes of what the application did, copied into every crash
// record. Any thread adds and copies; one lock serialises them and is never held across file work.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>

namespace velorn::app::crash {

inline constexpr std::size_t k_breadcrumb_limit = 30;
inline constexpr std::size_t k_breadcrumb_msg_chars = 200;
// The compact JSON of the ring kept ready for the fault handler; a ring that outgrows it drops its
// oldest entries from that copy only.
inline constexpr std::size_t k_breadcrumb_snapshot_bytes = 64 * 1024;

struct Breadcrumb {
    std::string t;    // UTC text of when it was added
    std::string cat;  // its first 200 characters
    std::string msg;  // its first 200 characters
};

class Breadcrumbs {
  public:
    Breadcrumbs();

    // Stamps the time, cuts the category and the message and appends; the oldest goes past 30.
    void add(std::string cat, std::string msg, std::uint64_t unix_ms);
    // [{"t","cat","msg"}, ...] oldest first; waits for the lock.
    nlohmann::ordered_json copy() const;
    // The same, or none when the lock is not free within `bound`; none at once on the thread that
    // holds it itself (an exception that escaped while it was held).
    std::optional<nlohmann::ordered_json> try_copy(std::chrono::milliseconds bound) const;
    // For the fault handler: copies the ready JSON into `out` when the lock is free at once and the text
    // fits; otherwise writes "[]". Never waits and never allocates. Returns the length written.
    std::size_t try_copy_json(char* out, std::size_t cap) const;

  private:
    class Held;
    bool held_here() const;
    void render_snapshot();                // under m_mutex
    nlohmann::ordered_json list() const;  // under m_mutex

    mutable std::timed_mutex m_mutex;  // guards the ring and the snapshot
    // The thread that holds m_mutex, none while it is free: the lock is never asked for again there.
    mutable std::atomic<std::thread::id> m_owner{};
    std::deque<Breadcrumb> m_ring;
    std::unique_ptr<char[]> m_snapshot;  // k_breadcrumb_snapshot_bytes, prepared at construction
    std::size_t m_snapshot_len = 0;
};

}  // namespace velorn::app::crash
