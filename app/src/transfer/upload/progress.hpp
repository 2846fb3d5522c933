#pragma once
// `upload://progress` {id, sent, total, phase, forwardedGroups?, totalGroups?}: the reporter a chunked
// upload shares between its chunk senders and its completion step, and the multipart body's rule.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/clock.hpp"

namespace velorn::app::transfer::upload {

using EventSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using Groups = std::pair<std::uint64_t, std::uint64_t>;  // forwarded, total

// The payload, group members only when given.
nlohmann::ordered_json upload_progress_json(const std::string& id, std::uint64_t sent, std::uint64_t total,
                                            std::string_view phase, std::optional<Groups> groups);

// The upload ids whose completion is under way; the cancel command refuses them ("merging"). Each mark
// is its owner's (one run of an upload): an earlier run of the id that ends late removes only its own.
class MergingIds {
public:
    void add(const std::string& id, const void* owner);
    void remove(const std::string& id, const void* owner);
    bool contains(const std::string& id) const;

private:
    mutable std::mutex m_mutex;
    std::set<std::pair<std::string, const void*>> m_ids;
};

// One per transfer run of a chunked upload. Thread-safe; events of one reporter go out one at a time.
class UploadProgressReporter {
public:
    UploadProgressReporter(EventSink emit, MergingIds& merging, const Clock& clock, std::string id,
                           std::uint64_t total, std::uint64_t sent);
    // Its merging mark, if any, goes with it.
    ~UploadProgressReporter();
    UploadProgressReporter(const UploadProgressReporter&) = delete;
    UploadProgressReporter& operator=(const UploadProgressReporter&) = delete;

    std::atomic<std::uint64_t>& sent() { return m_sent; }
    std::uint64_t total() const { return m_total; }

    // A "send" event of min(value, total); unless forced, at most one per 200 ms.
    void report(std::uint64_t value, bool force);
    // Raises `sent` by n and reports (not forced).
    void add_sent(std::uint64_t n);
    // Lowers `sent` by n, never below 0, and reports (forced).
    void take_back(std::uint64_t n);

    // The completion began or goes on waiting: the id joins the merging set and a "commit" event with
    // the stored group counts goes out (given counts replace them).
    void merging_begin(std::optional<Groups> groups);
    // The completion ended with `missing` bytes still to send: the id leaves the merging set, counts are
    // cleared, and `sent` = total - missing is reported (forced).
    void merging_end(std::uint64_t missing);

private:
    EventSink m_emit;
    MergingIds& m_merging;
    const Clock& m_clock;
    const std::string m_id;
    const std::uint64_t m_total;
    std::atomic<std::uint64_t> m_sent;
    std::mutex m_mutex;  // orders events and guards the two below
    std::chrono::steady_clock::time_point m_last;
    std::optional<Groups> m_groups;
};

// The completion answer's group counts: both non-negative integers, total above 0, forwarded lowered to
// total.
std::optional<Groups> read_merge_groups(std::string_view body);

// The multipart body's rule: an event each MiB of file data and one at the total ("commit").
class MultipartProgress {
public:
    MultipartProgress(std::string id, std::uint64_t total) : m_id(std::move(id)), m_total(total) {}
    // `sent` file bytes read so far; the event to emit, if any.
    std::optional<nlohmann::ordered_json> on_read(std::uint64_t sent);

private:
    std::string m_id;
    std::uint64_t m_total;
    std::uint64_t m_reported = 0;
};

}  // namespace velorn::app::transfer::upload
