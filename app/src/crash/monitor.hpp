#pragma once
// The crash monitor: a session record `running` in the crash folder, rewritten by a heartbeat and
// deleted by a clean exit. A record left over at the next start means the run before ended without a
// clean exit; it becomes an "abnormal_exit" report unless that run already reported its own crash, the
// record marks a clean end, or the login session it ran in was closed. The monitor never restarts the
// application.
//
// Managed state, built at setup. The heartbeat thread belongs to the monitor and stops with it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/crash/breadcrumbs.hpp"
#include "app/src/crash/store.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::crash {

inline constexpr std::uint64_t k_heartbeat_first_ms = 10'000;
inline constexpr std::uint64_t k_heartbeat_period_ms = 30'000;
// The stored reports read at start to see whether the previous run reported its own end: the newest,
// as many as the two quotas keep.
inline constexpr std::size_t k_judged_reports = k_pending_limit + k_window_pending_limit;

class CrashMonitor {
  public:
    using EnvReader = std::function<std::optional<std::string>(const char* name)>;

    struct Options {
        std::optional<std::filesystem::path> data_folder;  // none: the monitor is off for this run
        std::vector<std::string> args;                     // the command line
        const Clock* clock = nullptr;                      // the real clock when none
        EnvReader env;                                     // the process environment when empty
        std::filesystem::path systemd_sessions = "/run/systemd/sessions";
        bool heartbeat = true;
    };

    explicit CrashMonitor(Options options);
    ~CrashMonitor();
    CrashMonitor(const CrashMonitor&) = delete;
    CrashMonitor& operator=(const CrashMonitor&) = delete;

    // Judges the previous record, writes this session's and starts the heartbeat. Once; on the setup
    // thread, before any command runs.
    void start();

    // Rewrites `running` whole (unless exiting). Heartbeat and command threads.
    void write_crash_session();
    // Sets the exiting flag and deletes `running`; a heartbeat write never follows it.
    void mark_clean_exit();
    // Back from exiting: clears the flag and writes the record again.
    void rearm();
    bool exiting() const { return m_exiting.load(); }

    CrashStore& store() { return m_store; }
    Breadcrumbs& breadcrumbs() { return m_breadcrumbs; }
    void add_breadcrumb(std::string cat, std::string msg);

    const std::string& session_id() const { return m_session; }  // empty when the monitor is off
    std::uint64_t start_ms() const { return m_start_ms; }        // 0 when off
    std::uint64_t now_ms() const;

    // The object written to `running` at `now_ms`.
    nlohmann::ordered_json session_record(std::uint64_t now_ms) const;

  private:
    std::optional<std::string> env(const char* name) const;
    void remove_staged_reports();
    void judge_previous();
    void heartbeat_loop();

    Options m_options;
    CrashStore m_store;
    Breadcrumbs m_breadcrumbs;
    std::string m_session;
    std::uint64_t m_start_ms = 0;

    std::mutex m_record_mutex;  // held across the exiting test and the write, and the mark and the delete
    std::atomic<bool> m_exiting{false};

    std::mutex m_beat_mutex;  // guards m_stop
    std::condition_variable m_beat_cv;
    bool m_stop = false;
    NamedThread m_heartbeat;
};

}  // namespace velorn::app::crash
