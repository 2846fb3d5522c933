#include "core/src/link/consent/refusal_bursts.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::core::link::consent {
namespace {

using BurstKey = std::tuple<std::int64_t, std::uint8_t, std::string>;  // device, kind, reason

struct Burst {
    std::chrono::steady_clock::time_point started;
    RefusalReport last;  // the latest refusal, with the count of those not yet reported
    RefusalReporter report;
    bool report_due = false;  // a task waits for the window's end
    std::uint64_t id = 0;     // which burst a waiting task reports for
    std::uint32_t reported = 1;  // reports made as they happened in this burst
};

struct BurstTable {
    std::mutex mutex;
    std::map<BurstKey, Burst> bursts;
    std::chrono::milliseconds window = k_refusal_window;
    std::uint64_t next_id = 0;
};

BurstTable& burst_table() {
    static BurstTable t;
    return t;
}

std::chrono::steady_clock::time_point burst_now() { return SystemClock::instance().now(); }

// Bursts over and reported: nothing counted, nothing due, the window passed.
void drop_quiet_bursts(BurstTable& t, std::chrono::steady_clock::time_point now) {
    std::erase_if(t.bursts, [&](const auto& entry) {
        const Burst& b = entry.second;
        return !b.report_due && b.last.count == 0 && now - b.started >= t.window;
    });
}

boost::asio::awaitable<void> report_burst_later(BurstKey key, std::uint64_t id, std::chrono::milliseconds delay) {
    co_await session::pause_for(delay);
    auto& t = burst_table();
    std::optional<RefusalReport> counted;
    RefusalReporter report;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.bursts.find(key);
        if (it == t.bursts.end() || it->second.id != id) co_return;
        Burst& b = it->second;
        b.report_due = false;
        if (b.last.count == 0) co_return;
        counted = b.last;
        report = b.report;
        b.last.count = 0;
        b.started = burst_now();  // refusals that keep coming are counted for one more window
    }
    report(*counted);
}

}  // namespace

void refusal_burst_note(RefusalReport refusal, RefusalReporter report, std::uint32_t at_once) {
    auto& t = burst_table();
    BurstKey key{refusal.peer.device_id, refusal.kind, refusal.reason};
    const auto now = burst_now();
    refusal.count = 0;
    bool opens_burst = false;
    std::optional<std::chrono::milliseconds> report_in;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(t.mutex);
        drop_quiet_bursts(t, now);
        auto it = t.bursts.find(key);
        if (it == t.bursts.end()) {
            t.bursts.emplace(key, Burst{now, refusal, report, false, ++t.next_id});
            opens_burst = true;
        } else if (it->second.reported < at_once && it->second.last.count == 0 && !it->second.report_due) {
            // Still among the first of the burst: reported as it happens.
            Burst& b = it->second;
            ++b.reported;
            b.last = refusal;
            b.report = report;
            opens_burst = true;
        } else {
            Burst& b = it->second;
            b.last.peer = refusal.peer;
            b.last.scope = refusal.scope;
            ++b.last.count;
            b.report = report;
            id = b.id;
            if (!b.report_due) {
                b.report_due = true;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(b.started + t.window - now);
                report_in = std::max(std::chrono::milliseconds(0), left);
            }
        }
    }
    if (opens_burst) report(refusal);
    if (report_in) ctx::core_spawn(report_burst_later(std::move(key), id, *report_in));
}

void refusal_burst_set_window(std::chrono::milliseconds window) {
    auto& t = burst_table();
    std::lock_guard lock(t.mutex);
    t.window = window;
}

void refusal_burst_reset() {
    auto& t = burst_table();
    std::lock_guard lock(t.mutex);
    t.bursts.clear();
}

}  // namespace velorn::core::link::consent
