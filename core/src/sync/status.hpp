#pragma once
// What the front end is shown: the status record (`sync:status`), conflict entries (`sync:conflict`).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::sync {

struct TransferRec {
    std::string name;  // last component of the file's path
    float progress = 0;
    std::string dir;  // "up" or "down"

    bool operator==(const TransferRec&) const = default;
};

// A root (or the mirror root, the folder of the other devices' copies) that is stopped on its own
// while the others go on: its path leads to another folder now ("root_replaced").
struct RootErrorRec {
    std::string local_path;
    std::string error;  // the user's text
    bool mirror_root = false;

    bool operator==(const RootErrorRec&) const = default;
};

// `state`: "idle", "syncing", "paused", "disabled", "error", "offline" or "quota".
struct SyncStatusRec {
    std::string state = "idle";
    std::uint64_t queued = 0;
    std::optional<TransferRec> transferring;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> error;
    std::int64_t last_seq = 0;
    // Not sent: the text naming the files the last pull could not apply. While it is set the status is
    // "error" with it wherever it would be "idle".
    std::optional<std::string> pull_unapplied;
    // Not sent: the text of the last push's failure, until a push succeeds; shown like `pull_unapplied`.
    std::optional<std::string> push_failed;
    // Not sent: the state a pause or the policy switch hid ("paused", "disabled"), shown again after.
    std::optional<std::string> hidden_state;
    // Sent only when there is one ("rootErrors"): each root stopped on its own, as the last push saw.
    std::vector<RootErrorRec> root_errors;
    // Sent only when true ("errorOfRoots"): `error` is only that of the roots in `root_errors`; the
    // other roots' last passes went through.
    bool error_of_roots = false;
    // Not sent: `push_failed` is the failure of those roots alone.
    bool push_failed_of_roots = false;
    // Not sent: `pull_unapplied` names only changes that wait for roots in `root_errors`; how many wait
    // for each of them (by its folder), and for the mirror root. A root's entry in `root_errors` says so.
    bool pull_unapplied_of_roots = false;
    std::map<std::string, std::size_t> pull_waiting_in_roots;
    std::size_t pull_waiting_in_mirror_root = 0;

    bool operator==(const SyncStatusRec&) const = default;
};

struct ConflictRec {
    std::string path;
    std::string at;  // "2024-03-05T07:08:09Z"
    std::int64_t node_id = 0;
    std::int64_t device_id = 0;
    std::int64_t version_id = 0;
    std::int64_t head_version_id = 0;

    bool operator==(const ConflictRec&) const = default;
};

inline constexpr std::string_view k_quota_full_text = "Alan dolu";

// The `sync:status` payload: state, queued, transferring (name, progress, dir; a progress that is not
// finite is null), lastSyncAt, error, lastSeq.
nlohmann::ordered_json status_json(const SyncStatusRec& status);
// The `sync:conflict` payload: nodeId, path, deviceId, versionId, headVersionId, at.
nlohmann::ordered_json conflict_json(const ConflictRec& conflict);

// While storage is full an "idle" status reads "quota" with "Alan dolu"; when it no longer is, "quota"
// returns to "idle". Other states are left alone.
void apply_quota_status(SyncStatusRec& status, bool quota_full);

// Shows `why` ("paused" or "disabled") and keeps the state it hides; `show_hidden_state` puts that
// state back ("idle" when none was kept) and forgets it. A state set meanwhile is left alone.
void hide_state(SyncStatusRec& status, std::string_view why);
void show_hidden_state(SyncStatusRec& status);

// The name shown for a transfer: the last component of a "/"-separated path ("" for "..", "." skipped).
std::string transfer_name(std::string_view path);

}  // namespace velorn::core::sync
