#pragma once
// The crash folder: whether reporting is on, the install id, and the stored reports in `pending`.
// Every operation but turning reporting off fails silently (errors are ignored, unreadable reports
// skipped) and does nothing when the folder is unset.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::crash {

// Reports kept after each store. Reports that windows other than the main one write live in a quota of
// their own ("w-" names), so they can never push the main window's reports out.
inline constexpr std::size_t k_pending_limit = 20;
inline constexpr std::size_t k_window_pending_limit = 10;
inline constexpr std::string_view k_window_report_prefix = "w-";

enum class ReportSource { Main, OtherWindow };

struct PendingReport {
    std::string id;  // the file name without its last extension
    nlohmann::ordered_json report;
};

// 32 lower-case hexadecimal digits from the thread's cryptographic generator.
std::string new_random_id();

class CrashStore {
  public:
    explicit CrashStore(std::optional<std::filesystem::path> folder);

    const std::optional<std::filesystem::path>& folder() const { return m_folder; }
    // False when the folder is unset or an entry `disabled` exists in it; read anew on every call.
    bool reporting_enabled() const;
    // The id of this installation, created on first use. Concurrent first calls share one id. A folder
    // that is not usable is neither read nor written: each call then has a new id.
    std::string read_install_id();
    // Stores compact JSON text as a new file in `pending`, then prunes that report's quota to its limit,
    // oldest first by last-write time. Nothing happens while reporting is off.
    void save_pending_report(std::string_view compact_json, ReportSource source = ReportSource::Main);
    // The entries of `pending` whose text parses as JSON among those the quotas keep (the newest
    // `k_pending_limit` main names and `k_window_pending_limit` "w-" names by last-write time), newest
    // first. At most `k_max_listing_bytes` are read, parsed or not: a file that no longer fits is
    // passed over.
    std::vector<PendingReport> list_pending_reports() const;
    // The paths of the newest `n` entries of `pending` by last-write time, newest first; the folder is
    // listed whole but only looked at (no file is opened), so however many it holds, this is quick.
    std::vector<std::filesystem::path> newest_pending(std::size_t n) const;
    // Turning reporting off writes `disabled` and deletes every stored report; on removes `disabled`.
    // Fails only when `disabled` could not be written and reporting is therefore still on; the stored
    // reports are deleted all the same.
    Result<> set_enabled(bool enabled);
    // Deletes `pending/<id>.json` when `id` holds only ASCII letters, digits and '-'.
    void delete_report(std::string_view id);

    std::filesystem::path pending_dir() const;
    // The folder is this user's own closed folder, not a link (one left open is narrowed first).
    bool folder_usable() const;
    // The folder and `pending` are this user's own closed folders, not links.
    bool pending_usable() const;

  private:
    struct PendingEntry {
        struct timespec time;  // last write
        std::uint64_t size;
        std::filesystem::path path;
    };
    // The newest `n` entries of `pending` whose path `take` accepts, newest first, only looked at.
    std::vector<PendingEntry> newest_entries(std::size_t n,
                                             const std::function<bool(const std::filesystem::path&)>& take) const;
    void prune(ReportSource source) const;

    std::optional<std::filesystem::path> m_folder;
    std::mutex m_install_id_mutex;  // serialises creating the install id
};

// The most a file of the crash folder is read to: a stored report (the page's are at most 256 KiB,
// the native ones' stacks 60,000 bytes), the session record and the install id stay far below. A
// larger file is not one of them and counts as unreadable.
inline constexpr std::uint64_t k_max_crash_file_bytes = std::uint64_t{4} << 20;
// The most report text one listing holds: the quotas keep 30 reports, far below it. A folder that holds
// more (thousands of files another program put there) is listed up to it.
inline constexpr std::uint64_t k_max_listing_bytes = std::uint64_t{32} << 20;

// The whole content of a regular file of at most `max_bytes` (and `k_max_crash_file_bytes`), named
// without a link; none when it is missing, a link, not a regular file, larger or unreadable.
std::optional<std::string> read_text(const std::filesystem::path& path,
                                     std::uint64_t max_bytes = k_max_crash_file_bytes);

// Whether `id` names a report file: ASCII letters, digits and '-' only (the empty id included).
bool is_report_id(std::string_view id);

// Tests only: the errno the write of the `disabled` marker fails with instead of writing (0: it writes).
void set_disabled_marker_test_fault(int os_errno);

// Tests only: called with the pending folder after a listing has looked at its files and before it
// reads them (none: nothing is called).
void set_listing_look_test_hook(void (*hook)(const std::filesystem::path& pending));

}  // namespace velorn::app::crash
