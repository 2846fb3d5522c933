#pragma once
// The extension system's managed state: the session the front end handed over, the install
// registry, the signed-in user's local state and the flags the package checks keep. One mutex guards
// it; it is held only for short steps, never across a wait, a request or file work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/src/ext/background/types.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext {

// One installed extension or private copy as this device sees it.
struct InstallEntry {
    std::string id;
    std::string version;
    std::string trust;
    std::optional<core::ext::Manifest> manifest;
    std::optional<std::string> error;
    std::optional<std::string> blocked;       // the reason shown
    std::optional<std::string> blocked_kind;  // blockedKind
    nlohmann::ordered_json grants = nlohmann::ordered_json::object();
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    std::optional<std::string> auto_update;
    std::optional<std::string> pending_version;
    std::optional<std::string> dependency_status;
    nlohmann::ordered_json dependency_issues;
    nlohmann::ordered_json abandoned;
    nlohmann::ordered_json contributes;
    nlohmann::ordered_json dependencies;
    std::optional<std::string> copy_of;      // copyOf: the owning install's id
    std::optional<std::string> instance_of;  // instanceOf: the copied extension's id
    std::uint32_t notify_per_minute = 3;
    std::optional<std::int64_t> notify_muted_until;  // from the record's notifyAskMutedUntil
    bool dev = false;
    // What every reader goes by: on at the service for this device, and not turned off here.
    bool enabled = true;
    // The service's answer alone (the record's own switch and its disabledDevices).
    bool enabled_at_service = true;
    // The user turned the extension off on this device (local.json's turnedOff) until they turn it on.
    bool disabled_here = false;
    bool start_on_launch = false;
    bool keep_alive = false;
    // downgradedFrom: a newer version this computer had placed before the service's list moved back
    // to this one.
    std::optional<std::string> downgraded_from;
    std::filesystem::path package_dir;
};

// What belongs to the signed-in user on this computer only (local.json).
struct LocalState {
    std::map<std::string, std::vector<std::string>> folders;
    std::map<std::string, std::map<std::string, std::int64_t>> last_run;  // id -> schedule -> slot start
    std::map<std::string, std::vector<std::string>> open_hosts;
    std::set<std::string> turned_off;  // extensions the user turned off on this device
    bool operator==(const LocalState&) const = default;
};

// How an extension frame is shown.
enum class FramePresentation : std::uint8_t { Page = 0, Pip = 1, Widget = 2, Other = 3 };

// One live extension frame of a window, known by its key.
struct ExtFrame {
    std::string ext_id;
    std::string window;
    std::optional<std::string> token;  // the page token of the newest load, until announced
    std::uint64_t seq = 0;
    bool visible = true;
    FramePresentation presentation = FramePresentation::Other;
    bool announced = false;  // the newest load's page announced itself with its token
};

class ExtState {
  public:
    // `data_dir`: the extension data folder ("ext" in the application's data folder).
    explicit ExtState(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {}

    const std::filesystem::path& data_dir() const { return m_data_dir; }

    // How long the runtime's requests to the service may take: extension calls, their access tokens,
    // reports of approvals, saves of grants and limits. Set before the first request.
    std::chrono::milliseconds service_wait = std::chrono::seconds(120);

    std::mutex mutex;  // guards every member below
    core::secret_store::SecretText token;  // the session's token, wiped when replaced
    std::string api_base;  // without trailing "/"
    std::optional<std::int64_t> user_id;
    // Bumped at every change of user; `local_generation` says which user's local.json the maps hold.
    std::uint64_t user_generation = 0;
    std::optional<std::uint64_t> local_generation;
    std::map<std::string, InstallEntry> registry;
    LocalState local;
    bool signing_key_confirmed = false;
    // "id@version" of the packages whose files were compared with their digests in this run.
    std::set<std::string> files_checked;
    // Live extension frames by key; the counter gives each new frame its seq and is never reset.
    std::unordered_map<std::string, ExtFrame> frames;
    std::uint64_t frame_counter = 0;
    // Access tokens of the extensions' service calls, by extension id, until their expiry.
    struct CachedToken {
        core::secret_store::SecretText token;
        std::chrono::steady_clock::time_point expiry;
    };
    std::map<std::string, CachedToken> token_cache;
    // Files the user saved or opened for an extension, by token; the counter orders the issues.
    struct FileToken {
        std::string ext_id;
        std::filesystem::path path;
        std::uint64_t seq = 0;
    };
    std::unordered_map<std::string, FileToken> file_tokens;
    std::uint64_t file_token_seq = 0;
    // Windows showing an extension's save, open or folder dialog, with its kind: one at a time in each.
    enum class FileDialog { save, open, folder };
    std::map<std::string, FileDialog> file_dialog_windows;
    // Times of the notifications each extension showed (at most 100, oldest first).
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> notify_times;
    // Questions about a higher notification limit waiting for the user, by extension id.
    struct NotifyAsk {
        std::mutex mutex;
        std::condition_variable answered;
        std::uint64_t id = 0;  // the ask's number, from ask_seq
        bool done = false;
        std::optional<std::int64_t> value;  // none: stop asking
    };
    std::map<std::string, std::shared_ptr<NotifyAsk>> pending_notify_asks;
    // Link-open questions waiting for the user, by extension id.
    struct OpenAsk {
        std::mutex mutex;
        std::condition_variable answered;
        std::uint64_t id = 0;
        bool done = false;
        bool allow = false;
        bool remember = false;
    };
    std::map<std::string, std::shared_ptr<OpenAsk>> pending_open_requests;
    // Host approvals waiting for the user, by extension id (the answer is allow).
    std::map<std::string, std::shared_ptr<OpenAsk>> pending_host_requests;
    // Extensions whose page was opened, or that another extension called, in this run; and when a page
    // of each was opened last (Unix ms).
    std::set<std::string> opened;
    std::map<std::string, std::int64_t> opened_at;
    // Background hosts by extension id, and hosts told to stop that have not ended yet.
    std::map<std::string, ExtBgEntry> backgrounds;
    // Extensions that dependency calls put in `opened`, with the extensions that called them: such an
    // id leaves `opened` again when no caller is left.
    std::map<std::string, std::set<std::string>> deps_callers;
    std::map<std::string, std::shared_ptr<ExtBgStatus>> bg_stopping;
    // Service confirmations waiting for the user, by "<extension id>\n<confirmation id>" (the service's
    // ids are not known to be unique across extensions): a mode when approved, none when refused. A
    // later waiter for the same key takes the entry; the earlier one ends refused.
    struct ConfirmAsk {
        std::mutex mutex;
        std::condition_variable answered;
        std::uint64_t id = 0;
        bool done = false;
        std::optional<std::string> mode;
    };
    std::map<std::string, std::shared_ptr<ConfirmAsk>> pending_confirms;
    // Set once the application quits: the questions were released and no new one is asked.
    bool questions_ended = false;
    // Numbers the questions above as they are asked: an answer naming one reaches only that one.
    std::uint64_t ask_seq = 0;
    // Saves of an extension's approved hosts, one at a time in the order they came, by "<user>:<id>":
    // each reads the list the previous one left. `next` is the next ticket, `serving` the one saving.
    struct HostsTurns {
        std::uint64_t next = 0;
        std::uint64_t serving = 0;
    };
    std::map<std::string, HostsTurns> user_hosts_turns;
    std::condition_variable user_hosts_turn_done;

    // Serialises the writes of local.json so that an older snapshot never lands after a newer one.
    // Taken before `mutex`, never while holding it.
    std::mutex local_file_mutex;
    // One refresh of the install registry at a time; taken first, held across the whole refresh.
    std::mutex refresh_mutex;

  private:
    std::filesystem::path m_data_dir;
};

// Takes the question waiting for `ext_id` out of `pending`, lets `fill` write its answer and wakes the
// asker; false when no question waits, or when `ask_id` names another ask than the waiting one (an
// answer to a question that has been replaced).
template <class Ask, class Fill>
bool ext_answer_pending(ExtState& state, std::map<std::string, std::shared_ptr<Ask>>& pending,
                        const std::string& ext_id, Fill fill, std::optional<std::uint64_t> ask_id = std::nullopt) {
    std::shared_ptr<Ask> ask;
    {
        std::lock_guard lock(state.mutex);
        auto it = pending.find(ext_id);
        if (it == pending.end() || (ask_id && *ask_id != it->second->id)) return false;
        ask = it->second;
        pending.erase(it);
    }
    {
        std::lock_guard lock(ask->mutex);
        ask->done = true;
        fill(*ask);
    }
    ask->answered.notify_all();
    return true;
}

// Wakes every asker in `pending` unanswered and empties it; the caller holds `state.mutex`.
template <class Ask>
void ext_release_pending(std::map<std::string, std::shared_ptr<Ask>>& pending) {
    for (auto& [id, ask] : pending) {
        {
            std::lock_guard lock(ask->mutex);
            ask->done = true;
        }
        ask->answered.notify_all();
    }
    pending.clear();
}

// True while the user who was signed in at `generation` still is: a question asked for one user's
// extension is void once another signs in, whatever the answer.
inline bool ext_same_user(ExtState& state, std::uint64_t generation) {
    std::lock_guard lock(state.mutex);
    return state.user_generation == generation;
}

}  // namespace velorn::app::ext
