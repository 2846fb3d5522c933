#pragma once
// The steps of other features that the exit runs, in the order the exit runs them. Each feature fills
// its step at setup (on the GTK thread, before any exit); a step left empty is skipped. A step should
// end within a few seconds; the exit bounds each one anyway.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace velorn::app::lib {

struct ExitHooks {
    // The KVM teardown, run once per process: at the first exit request, or at exit when none came.
    std::function<void()> kvm_shutdown;
    // The exit sequence, one step after the other.
    std::function<void()> ext_questions_end;  // wakes the extensions' questions still open, unanswered
    std::function<void()> program_logins_end;  // refuses the programs' sign-in requests still waiting for the user
    std::function<void()> sql_sessions_end;   // stops the SQL statements still running and closes the sessions
    std::function<void()> wake_locks_end;     // drops the extension pages' wake locks and lets the screen go
    std::function<void()> mic_stop;           // stops every microphone sharing, when it ever ran
    std::function<void()> audio_stop;         // stops every link audio sharing, when it ever ran
    std::function<void()> link_shutdown_all;  // ends this device's link sessions (bounded by itself)
    std::function<void()> files_stop_all;     // ends the link file transfers
    std::function<void()> git_stop_all;       // cancels the git operations and waits until they ended
    std::function<void()> agent_jobs_end;     // ends the assistant's jobs (remote commands killed) and waits
    std::function<void()> caps_publisher_stop;  // ends the capability publisher's task
    std::function<void()> crash_mark_clean_exit;
    std::function<void()> program_ui_stop_all;
    std::function<void()> program_bg_on_exit;
    std::function<void()> redis_loop_close;  // the GTK loop stops reading Redis replies
    // Writes a running crash-session record again after a planned exit did not happen.
    std::function<void()> write_crash_session;
};

// What the window events and the dispatcher's own commands ask of other features; each stays empty
// until its feature fills it at setup.
struct FeatureHooks {
    // The program ids whose embedded view is meant to be visible (a copy).
    std::function<std::set<std::string>()> visible_program_views;
    // Tray items of other features ("kvm_..."), called on the GTK thread with the item's id.
    std::function<void(const std::string& item_id)> tray_item;
    // Asks the remote view of a device for a key frame of one monitor, or of all (at most one request per
    // 300 ms per view); nothing when the device has no view open.
    std::function<void(std::int64_t device_id, const std::optional<std::string>& monitor)>
        view_request_keyframe;
    // Rebuilds this device's capability record and emits "link:caps" for it.
    std::function<void()> publish_local_caps;
    // The service credentials changed (a sign-in): features that waited for them go on.
    std::function<void()> service_access_changed;
};

}  // namespace velorn::app::lib
