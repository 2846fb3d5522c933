#pragma once
// The restore journal: every change the link audio makes to the user's sound setup, written to disk
// before it is made, so that a crash cannot leave it behind. One file per owner ("audio", "mic",
// "duck") in the link data folder, rewritten whole and atomically after each change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::link::audio {

inline constexpr const char* k_audio_journal_file = "link_audio_restore.json";
inline constexpr const char* k_mic_journal_file = "link_mic_restore.json";
inline constexpr const char* k_duck_journal_file = "link_duck_restore.json";
// The ducking's silent output is this prefix and the process id.
inline constexpr std::string_view k_duck_output_prefix = "velorn_duck_";
// The local mute's silent output likewise.
inline constexpr std::string_view k_quiet_output_prefix = "velorn_quiet_";
// The virtual microphone's output likewise; its input is the output's name and this suffix.
inline constexpr std::string_view k_vmic_output_prefix = "velorn_vmic_";
inline constexpr std::string_view k_vmic_input_suffix = "_in";

// A module this process loaded: the device it made (the sound server's sink or source name), the
// arguments it was loaded with, and the server's index for it once the load answered. Only the module
// that still carries these arguments (at that index, when known) is ever removed for it.
struct PulseModule {
    std::string name;
    std::string args;
    std::optional<std::uint32_t> index;
    bool operator==(const PulseModule&) const = default;
};
// The default of `what` ("sink" or "source") was `prev` and became `ours`.
struct PulseDefault {
    std::string what;
    std::string prev;
    std::string ours;
    bool operator==(const PulseDefault&) const = default;
};
// Another program's playback `input` was moved from `prev_sink` to `ours`.
struct PulseMove {
    std::uint32_t input = 0;
    std::string prev_sink;
    std::string ours;
    bool operator==(const PulseMove&) const = default;
};
// Another program's playback `input` that this process muted (it was not muted before).
struct PulseInputMute {
    std::uint32_t input = 0;
    bool operator==(const PulseInputMute&) const = default;
};
// An output this process muted; `prev` is whether it was muted before.
struct EndpointMute {
    std::string endpoint;
    bool prev = false;
    bool operator==(const EndpointMute&) const = default;
};
// An entry of a kind this platform reads but cannot undo: its kind and its members as read.
struct ForeignAction {
    std::string kind;
    std::string members;  // the JSON object, compact
    bool operator==(const ForeignAction&) const = default;
};

using JournalAction = std::variant<PulseModule, PulseDefault, PulseMove, PulseInputMute, EndpointMute, ForeignAction>;

// "PulseMove { input: 7, prev_sink: \"a\", ours: \"b\" }": the form shown in failure texts and logs.
std::string journal_action_debug(const JournalAction& a);

struct JournalData {
    std::uint32_t version = 1;
    std::uint32_t pid = 0;
    std::uint64_t start_token = 0;  // the owner's start time (clock ticks after boot); 0 unknown
    std::int64_t started_at = 0;    // ms since 1970
    std::string platform = "linux";
    std::string purpose;
    std::vector<JournalAction> actions;
    // Entries that do not read (a kind not in the format, members missing or of the wrong type), as
    // compact JSON: never undone, reported by the replay. Not written back.
    std::vector<std::string> unreadable;
};

// The record as written: two-space indented JSON, members in a fixed order, no final line break.
std::string journal_serialise(const JournalData& d);
// Replaces the journal at `path` whole (temporary file, flushed, renamed over it).
Result<> journal_write(const std::filesystem::path& path, const JournalData& d);
// None when the file cannot be read or its record breaks a reading rule (members missing or of the
// wrong type or width, a member given twice, not JSON). A bad entry alone leaves the record readable:
// it lands in `unreadable`.
std::optional<JournalData> journal_read(const std::filesystem::path& path);
std::optional<JournalData> journal_parse(std::string_view text);
// Of a record that does not read as a whole, the entries of its "actions" that read; none when the
// text is not JSON.
std::vector<JournalAction> journal_salvage(std::string_view text);

// A fresh record for this process.
JournalData journal_new(std::string purpose);
// Whether a journal found on disk is left over: no running process has its id, its start token names
// another process, or it carries this process's id with another start token (an earlier process that
// had the id). This run's own journals (id and start token both this process's) never are.
bool journal_left_over(const JournalData& d);
// This process's start token (field 22 of /proc/self/stat); 0 when unreadable.
std::uint64_t journal_own_start_token();

}  // namespace velorn::app::link::audio
