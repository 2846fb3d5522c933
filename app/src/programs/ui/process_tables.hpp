#pragma once
// The program processes this instance knows: program user interfaces it started, where they answer,
// and the background parts of programs (started here, or adopted from an earlier run). Every process
// is held by a process descriptor, so a stop never reaches a process that took a reused id. The
// program UI runner and the background supervisor fill these tables; the application's exit drains
// them.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/programs/ui/child_reaper.hpp"
#include "app/src/programs/ui/ui_endpoint.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/process_table.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::app::programs::ui {

// A program process: a child this instance started, or one it adopted after checking it, with the
// group of everything it started.
class ProgramChild {
  public:
    ProgramChild() = default;
    // A child of this process known by its id (held from now on by a descriptor); its process group.
    explicit ProgramChild(pid_t pid);
    ProgramChild(platform::HeldProcess held, bool own_child, std::uint64_t start_time,
                 platform::ProgramGroup group);
    ProgramChild(ProgramChild&& o) noexcept
        : m_held(std::exchange(o.m_held, std::nullopt)), m_own(o.m_own), m_start(o.m_start), m_group(o.m_group) {}
    ProgramChild& operator=(ProgramChild&& o) noexcept;
    ProgramChild(const ProgramChild&) = delete;
    ~ProgramChild() { reap(); }

    pid_t pid() const { return m_held ? static_cast<pid_t>(m_held->pid()) : -1; }
    bool own_child() const { return m_own; }
    std::uint64_t start_time() const { return m_start; }
    const platform::ProgramGroup& group() const { return m_group; }
    // Zero-wait check; false once it ended (or was never held).
    bool running() const;
    // Ends it with its whole group (asked with SIGTERM, then SIGKILL after `grace`; the process itself
    // through its descriptor); waits for the end and collects a child of ours.
    void reap(std::chrono::milliseconds grace = k_group_grace);
    // How long a group is given to end on its own before it is killed: an AppImage's runtime then
    // takes its mount or extracted tree away.
    static constexpr std::chrono::milliseconds k_group_grace{1000};
    // Lets the process run on without this instance ending it; a child of ours is given back, to be
    // collected once it ends.
    std::optional<platform::HeldProcess> release();

  private:
    std::optional<platform::HeldProcess> m_held;
    bool m_own = false;
    std::uint64_t m_start = 0;
    platform::ProgramGroup m_group;
};

using RestartTimes = std::deque<std::chrono::steady_clock::time_point>;

struct BackgroundPart {
    std::optional<ProgramChild> child;  // started by this instance, or adopted
    bool persist = false;               // the part's persist flag when it was started
    bool untied = false;                // its process does not end with the application (kept at exit)
    RestartTimes restarts;              // granted restarts, oldest first
    bool failed = false;                // the supervisor gave up
    bool stopping = false;              // a stop is under way
    std::uint64_t generation = 0;       // the supervisor watching this entry
};

// How often a supervisor looks at its part, how long it waits before a restart, and how long the
// start-up pass waits after the application started.
struct BgTiming {
    std::chrono::milliseconds poll{1000};
    std::chrono::milliseconds restart_delay{2000};
    std::chrono::milliseconds startup_delay{4000};
};

// Managed state. Each table has its own lock, held only to put in or take out.
class ProgramProcesses {
  public:
    ProgramProcesses() = default;
    ProgramProcesses(const ProgramProcesses&) = delete;
    ~ProgramProcesses() { close_supervisors(); }

    void add_ui(const std::string& program_id, ProgramChild child, std::optional<std::string> token = {});
    // The open-UI table: where each open program interface answers.
    void set_ui_endpoint(const std::string& program_id, UiTarget endpoint);
    std::optional<UiTarget> ui_endpoint(const std::string& program_id) const;
    bool take_ui_endpoint(const std::string& program_id);
    // A program's UI restart times (kept for the application's run).
    template <class F>
    auto with_ui_restarts(const std::string& program_id, F&& f) {
        std::lock_guard lock(m_endpoint_mutex);
        return f(m_ui_restarts[program_id]);
    }
    // At most one open of a program per whole second: false (nothing recorded) within it.
    bool open_gate(const std::string& program_id, std::chrono::steady_clock::time_point now) {
        std::lock_guard lock(m_endpoint_mutex);
        auto [it, made] = m_open_times.try_emplace(program_id, now);
        if (!made) {
            if (now >= it->second && now - it->second < std::chrono::seconds(1)) return false;
            it->second = now;
        }
        return true;
    }
    // Heals run one at a time.
    std::mutex& ui_ensure_mutex() { return m_ensure_mutex; }

    std::vector<std::pair<std::string, ProgramChild>> drain_ui();
    void clear_ui_endpoints();
    std::vector<std::pair<std::string, BackgroundPart>> drain_background();
    bool has_ui_endpoint(const std::string& program_id) const;
    // Whether a UI process of the program runs; an entry whose process ended is dropped.
    bool has_ui(const std::string& program_id);
    // The running UI's token (nullopt inside when it was started without one); none when no UI runs.
    std::optional<std::optional<std::string>> ui_running(const std::string& program_id);
    // The id of the program's UI process, 0 when none is held.
    std::uint32_t ui_pid(const std::string& program_id) const;
    // The group of the program's UI process, none when none is held.
    std::optional<platform::ProgramGroup> ui_group(const std::string& program_id) const;
    // The groups of the program's processes held now (its UI and its background part).
    std::vector<platform::ProgramGroup> groups_of(const std::string& program_id) const;
    // Takes a program's entries out (the caller ends them).
    std::optional<ProgramChild> take_ui(const std::string& program_id);

    // The background table: callers change entries under its lock through `with_background`.
    void add_background(const std::string& program_id, BackgroundPart part);
    std::optional<BackgroundPart> take_background(const std::string& program_id);
    bool has_background(const std::string& program_id) const;
    template <class F>
    auto with_background(F&& f) {
        std::lock_guard lock(m_bg_mutex);
        return f(m_bg);
    }
    std::uint64_t next_generation() {
        std::lock_guard lock(m_bg_mutex);
        return ++m_generation;
    }

    // Lets a part's process run on without ending it; a child of ours is collected once it ends.
    void release_child(ProgramChild child);

    // Background-part threads (supervisors, the start-up pass, the collector of released children):
    // owned here, joined by close_supervisors, which the exit runs before it drains the table.
    void set_bg_timing(BgTiming timing);
    BgTiming bg_timing() const;
    // Sleeps up to `d`; false as soon as the threads are being closed.
    bool bg_sleep(std::chrono::milliseconds d);
    bool bg_closing() const;
    // False when the threads are being closed (the thread is then joined at once).
    bool add_bg_thread(NamedThread thread);
    void close_supervisors();

    // The runtime record's lock ("runtime.json" in the programs folder).
    std::mutex& runtime_mutex() { return m_runtime_mutex; }

    // Asks a program's background part to quit through the program's bridge; bounded by the bridge's
    // own limits. Filled by the program bridge; without it no part is asked.
    void set_quit_requester(std::function<void(const std::string& program_id)> requester);
    std::function<void(const std::string&)> quit_requester() const;

  private:
    struct UiEntry {
        ProgramChild child;
        std::optional<std::string> token;
    };
    mutable std::mutex m_ui_mutex;
    std::map<std::string, UiEntry> m_ui;
    mutable std::mutex m_endpoint_mutex;
    std::map<std::string, UiTarget> m_endpoints;
    std::map<std::string, RestartTimes> m_ui_restarts;
    std::map<std::string, std::chrono::steady_clock::time_point> m_open_times;
    std::mutex m_ensure_mutex;
    mutable std::mutex m_bg_mutex;
    std::map<std::string, BackgroundPart> m_bg;
    std::uint64_t m_generation = 0;
    mutable std::mutex m_threads_mutex;
    std::condition_variable m_threads_wake;
    std::vector<NamedThread> m_threads;
    bool m_closing = false;
    BgTiming m_timing;
    ChildReaper m_reaper;
    std::mutex m_runtime_mutex;
    mutable std::mutex m_hooks_mutex;
    std::function<void(const std::string&)> m_quit;
};

}  // namespace velorn::app::programs::ui
