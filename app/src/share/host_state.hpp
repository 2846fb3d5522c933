#pragma once
// The sharing side of this application: the service that holds its shares, built on first use with
// the application's events and confirmation dialog.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/share/host_service.hpp"
#include "app/src/share/target.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::share {

// How long the sharing user is asked about a new viewer: shorter than the viewer's own 20 s wait
// for a connection, so a refusal by silence still leaves the viewer its time-out message.
inline constexpr std::chrono::seconds k_admission_timeout{15};

// How much of a viewer's name the question shows: the rest is cut with "…", as lists of names are.
inline constexpr std::size_t k_viewer_name_chars = 80;

// The service of `app`; null when this build has no WebRTC engine.
std::shared_ptr<core::share::HostService> share_host_service(lib::App& app);

// The user signs out: every share of theirs ends with its viewers, and every view they opened ends.
// Builds no service that was not there. Until `share_begin_session`, no share or view starts.
void share_end_session(lib::App& app);
// The user signed in: shares and views may start again (not once the exit closed the sessions).
void share_begin_session(lib::App& app);
// The application exits: the session ends for good, as at a sign-out, and no later sign-in opens one.
void share_close_sessions(lib::App& app);
// Ends every share with its viewers; builds no service that was not there.
void share_hosts_stop(lib::App& app);

// The main window's page (re)loaded, after its web process ended for one: the new page knows
// nothing of the shares and views before it, so they end rather than stay open where the person
// can neither see who views nor stop them. Does not wait (called on the window's thread); builds
// no service that was not there.
void share_page_loaded(lib::App& app);

// The session a share or view starting now belongs to; none while signed out (also at a start of
// the application while signed out).
std::optional<std::uint64_t> share_session(lib::App& app);
// Whether `session` is still the current one: a start that awaited across a sign-out ends what it made.
bool share_session_current(lib::App& app, std::uint64_t session);

// Starts and stops of one code take turns in the order the page asked for them: a start whose check
// outlasted a later stop or start of its code registers nothing.
// Shares and views of a code take turns apart (`view`).
enum class ShareTurn { current, superseded, stopped };
// A stop's turn matters only to the starts of its code under way: with none it is kept nowhere.
std::uint64_t share_turn_take(lib::App& app, const std::string& code, bool stopping, bool view = false);
// `current` while no later start or stop of `code` was asked for; else whether the latest was a stop.
ShareTurn share_turn_of(lib::App& app, const std::string& code, std::uint64_t turn, bool view = false);

// A start's turn, held while the start runs: the code's entry goes once none of its starts runs.
class ShareTurnStart {
public:
    ShareTurnStart(lib::App& app, std::string code, bool view);
    ~ShareTurnStart();
    ShareTurnStart(const ShareTurnStart&) = delete;
    ShareTurnStart& operator=(const ShareTurnStart&) = delete;

    std::uint64_t number() const { return m_number; }
    ShareTurn state() const { return share_turn_of(m_app, m_code, m_number, m_view); }

private:
    lib::App& m_app;
    std::string m_code;
    bool m_view;
    std::uint64_t m_number;
};
// How many codes have a turn kept (tests).
std::size_t share_turns_kept(lib::App& app);

// The resolver a target's name is checked with: the system's unless a state of this type is kept.
struct ShareTargetResolver {
    TargetResolver resolve;
};
TargetResolver share_target_resolver(lib::App& app);

}  // namespace velorn::app::share
