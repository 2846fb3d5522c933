#pragma once
// The application's answer to the shell's run events and window events: the exit marker and the
// once-only KVM teardown on an exit request; the exit sequence at the end of the loop; the main window
// hiding to the tray when closed; the KVM indicator that cannot be closed; program views following the
// main window; files dropped onto the main window.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "shell/include/hooks.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::startup {

inline constexpr const char* k_tray_notice_title = "Velorn arka planda çalışıyor";
inline constexpr const char* k_tray_notice_body =
    "Uygulama simge durumunda kalmaya devam ediyor. Açmak için tepsideki simgeye tıkla; tamamen kapatmak "
    "için simge menüsünden Çıkış.";

// "prog-<id>" gives "<id>"; anything else gives nothing.
std::optional<std::string> program_id_from_label(std::string_view label);

class RunEvents {
  public:
    // Each exit step gets this long before the exit goes on without it.
    static constexpr std::chrono::seconds k_step_limit{5};
    // Cancelled git operations get this long to end; one still writing after it ends with the process.
    static constexpr std::chrono::seconds k_git_stop_limit{2};

    explicit RunEvents(lib::App& app) : m_app(app) {}

    // GTK thread.
    void on_run_event(const shell::RunEvent& event);
    void on_window_event(const std::string& label, shell::WindowEvent& event);

    // The KVM teardown, once per process.
    void kvm_shutdown();
    // The steps after the loop: microphone, audio, link sessions, link files, crash mark, program
    // processes, pending update.
    void exit_sequence();
    // A step that did not end in time still runs: the process must then end without tearing down.
    bool exit_incomplete() const { return m_incomplete; }

  private:
    void run_step(const char* name, const std::function<void()>& step,
                  std::chrono::milliseconds limit = k_step_limit);

    lib::App& m_app;
    std::atomic<bool> m_kvm_done{false};
    std::atomic<bool> m_tray_notice_shown{false};
    std::atomic<bool> m_incomplete{false};
};

}  // namespace velorn::app::startup
