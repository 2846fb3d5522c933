#pragma once
// The owner of one restore journal while its changes stand: actions are added (and the file rewritten)
// before each change; finishing undoes them, last first, and removes the file. Journals left by a
// process that ended without finishing are replayed by the sweep at start-up.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/audio/restore_journal.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/audio_routing.hpp"
#include "platform/include/detached_process.hpp"

namespace velorn::app::link::audio {

class RestoreSession {
public:
    // Undoes a journal left at `folder`/`file` by an earlier owner, writes the first, empty journal
    // (creating the folder) and starts its guard process (when an executable is set; a guard that
    // cannot start is logged and the session runs without one). Any thread but the device callbacks'.
    static Result<std::shared_ptr<RestoreSession>> start(const std::filesystem::path& folder, const std::string& file,
                                                         std::string purpose,
                                                         std::shared_ptr<platform::AudioRouting> routing);
    ~RestoreSession();
    RestoreSession(const RestoreSession&) = delete;
    RestoreSession& operator=(const RestoreSession&) = delete;

    // Appends and rewrites the journal; "stopped" once finished. When the write fails the action
    // stays in memory and the caller does not make the change.
    Result<> add(JournalAction action);
    // Loads a module of `name` through `load` (one of the routing's add_* calls, given the hook it
    // passes on): its arguments are journalled before it loads, its index once it answers. When the
    // journal cannot be written the module is not loaded; its index not written leaves the entry
    // removable by its arguments.
    Result<std::uint32_t> add_module(const std::string& name,
                                     const std::function<Result<std::uint32_t>(const platform::BeforeModuleLoad&)>& load);
    // Drops the last action when it is an output mute, and rewrites the journal.
    void pop_last_mute();
    // Undoes every action, last first, deletes the journal, ends the guard and the session; the
    // failure texts. Later calls answer nothing.
    std::vector<std::string> finish();
    const std::filesystem::path& path() const { return m_path; }
    std::vector<JournalAction> actions();
    // The guard's process id; none without a guard or once finished.
    std::optional<std::uint32_t> guard_pid();

private:
    RestoreSession(std::filesystem::path path, JournalData data, std::shared_ptr<platform::AudioRouting> routing)
        : m_path(std::move(path)), m_data(std::move(data)), m_routing(std::move(routing)) {}
    std::filesystem::path m_path;
    std::mutex m_mutex;
    std::optional<JournalData> m_data;  // none once finished
    std::shared_ptr<platform::AudioRouting> m_routing;
    std::optional<platform::DetachedChild> m_guard;
};

// Undoes `actions`, last first, each only while the state it set still stands; the failure texts
// ("<action>: <error>", or "bu platformda geri alınamaz: <action>" for other platforms' entries).
std::vector<std::string> journal_restore_actions(platform::AudioRouting& routing,
                                                 const std::vector<JournalAction>& actions);

using RoutingOpener = std::function<Result<std::shared_ptr<platform::AudioRouting>>()>;

// Reads the journal at `path`, undoes what it lists and deletes it; the failure texts, each logged.
// A file that does not read answers "günlük okunamadı" and is moved aside as "NAME.corrupt-N" after the
// entries of it that still read are undone, and what its owner's kind leaves of ended processes, found
// by name (the silent outputs of the ducking and the local mute, the virtual microphone's devices and
// the default input on them); entries that do not read are reported and the others still undone. When the
// sound server cannot be reached (and there is something to undo) the journal stays for a later attempt and
// the error is answered. A journal that another owner wrote at `path` while the undo ran stays.
std::vector<std::string> audio_journal_replay_file(const std::filesystem::path& path, const RoutingOpener& open);
// The user's sound server, as the guard and the sweep reach it.
Result<std::shared_ptr<platform::AudioRouting>> audio_restore_routing();

// Start-up: every journal of `folder` left over by an ended process is undone and deleted; an
// unreadable one is moved aside; one that belongs to a running process, or to this run, is left. The sound server is
// reached only when there is something to undo; when it cannot be, the journal stays for next time.
std::vector<std::string> audio_journal_sweep(const std::filesystem::path& folder, const RoutingOpener& open);
// The sweep of the application's start-up, on the user's sound server, its failures logged.
void audio_journal_sweep_at_start(const std::filesystem::path& folder);

}  // namespace velorn::app::link::audio
