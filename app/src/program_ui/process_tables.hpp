#pragma once
// The program processes this instance knows: program user interfaces it started, where they answer,
// and the background parts of programs (started here, or known only by their process id). The program
// UI runner fills these tables; the application's exit drains them.

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velorn::app::program_ui {

// A child process this instance started; the owner collects it.
class ProgramChild {
  public:
    explicit ProgramChild(pid_t pid) : m_pid(pid) {}
    ProgramChild(ProgramChild&& o) noexcept : m_pid(std::exchange(o.m_pid, -1)) {}
    ProgramChild& operator=(ProgramChild&& o) noexcept {
        m_pid = std::exchange(o.m_pid, -1);
        return *this;
    }
    ProgramChild(const ProgramChild&) = delete;
    ~ProgramChild() { reap(); }

    pid_t pid() const { return m_pid; }
    // Collects a child that has ended; one that still runs is killed first, then collected.
    void reap();
    // Lets the process run on without this instance collecting it.
    void release() { m_pid = -1; }

  private:
    pid_t m_pid;
};

struct BackgroundPart {
    std::optional<ProgramChild> child;  // started by this instance
    std::optional<pid_t> pid;           // otherwise known only by its id (adopted), when known
    bool persist = false;               // started to keep running after the application closes
};

// Managed state. Each table has its own lock, held only to put in or take out.
class ProgramProcesses {
  public:
    void add_ui(const std::string& program_id, ProgramChild child);
    void set_ui_endpoint(const std::string& program_id, std::string endpoint);
    void add_background(const std::string& program_id, BackgroundPart part);

    std::vector<std::pair<std::string, ProgramChild>> drain_ui();
    void clear_ui_endpoints();
    std::vector<std::pair<std::string, BackgroundPart>> drain_background();
    bool has_ui_endpoint(const std::string& program_id) const;
    bool has_ui(const std::string& program_id) const;
    // Takes a program's entries out (the caller ends them).
    std::optional<ProgramChild> take_ui(const std::string& program_id);
    std::optional<BackgroundPart> take_background(const std::string& program_id);
    bool has_background(const std::string& program_id) const;

    // The runtime record's lock ("runtime.json" in the programs folder).
    std::mutex& runtime_mutex() { return m_runtime_mutex; }

    // Asks a program's background part to quit through the program's bridge; bounded by the bridge's
    // own limits. Filled by the program bridge; without it no part is asked.
    void set_quit_requester(std::function<void(const std::string& program_id)> requester);
    std::function<void(const std::string&)> quit_requester() const;
    // Whether a process id now belongs to another process (a recorded id was reused).
    void set_pid_reused(std::function<bool(pid_t)> check);
    bool pid_reused(pid_t pid) const;

  private:
    mutable std::mutex m_ui_mutex;
    std::map<std::string, ProgramChild> m_ui;
    mutable std::mutex m_endpoint_mutex;
    std::map<std::string, std::string> m_endpoints;
    mutable std::mutex m_bg_mutex;
    std::map<std::string, BackgroundPart> m_bg;
    std::mutex m_runtime_mutex;
    mutable std::mutex m_hooks_mutex;
    std::function<void(const std::string&)> m_quit;
    std::function<bool(pid_t)> m_reused;
};

// Ends a background process known only by its id, unless the id is 0 or 1 or now belongs to another
// process (then the refusal is logged).
void bg_stop_process(const ProgramProcesses& tables, pid_t pid);

}  // namespace velorn::app::program_ui
