#include "app/src/crash/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::crash {
namespace {

namespace fs = std::filesystem;

std::atomic<int> g_disabled_marker_fault{0};
std::atomic<void (*)(const fs::path&)> g_listing_look_hook{nullptr};

// Whole or not at all: a crash or a full disk mid-write leaves no torn report. Failures are dropped,
// as a report that cannot be stored is.
void write_text(const fs::path& path, std::string_view text) {
    (void)core::fs::core_write_file_atomic(path, text, core::fs::FileMode::Private);
}

// The folder when it is this user's own and closed (one left open is narrowed first): a link in its
// place would lead the listing, the writes and the deletions into the folder it names.
bool crash_own_folder(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    core::fs::make_private_dir(dir);
    return core::fs::is_private_dir(dir);
}

bool is_window_report(const fs::path& name) {
    return name.filename().string().starts_with(k_window_report_prefix);
}

bool newer_than(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::optional<std::string> read_text(const fs::path& path, std::uint64_t max_bytes) {
    // Opened without following a link and only as a regular file (a pipe would hold the reader), and
    // read no further than a crash record goes: a huge file would be taken into memory whole.
    auto text = core::fs::read_file(path, {.max_bytes = std::min(max_bytes, k_max_crash_file_bytes), .follow_links = false});
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string new_random_id() { return random_hex_id(); }

bool is_report_id(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

CrashStore::CrashStore(std::optional<fs::path> folder) : m_folder(std::move(folder)) {}

fs::path CrashStore::pending_dir() const { return m_folder ? *m_folder / "pending" : fs::path(); }

bool CrashStore::folder_usable() const { return m_folder && crash_own_folder(*m_folder); }

bool CrashStore::pending_usable() const { return folder_usable() && crash_own_folder(pending_dir()); }

bool CrashStore::reporting_enabled() const {
    if (!m_folder) return false;
    std::error_code ec;
    return !fs::exists(*m_folder / "disabled", ec);
}

std::string CrashStore::read_install_id() {
    if (!m_folder) return {};
    const fs::path file = *m_folder / "install_id";
    std::lock_guard lock(m_install_id_mutex);
    if (!folder_usable()) return new_random_id();
    if (auto text = read_text(file); text && is_utf8(*text)) {
        const auto trimmed = trim_unicode_space(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string id = new_random_id();
    (void)core::fs::core_write_file_atomic(file, id, core::fs::FileMode::Private);
    return id;
}

void CrashStore::save_pending_report(std::string_view compact_json, ReportSource source) {
    if (!reporting_enabled()) return;
    const fs::path dir = pending_dir();
    core::fs::make_private_dir(*m_folder);
    if (!folder_usable()) return;  // `pending` is made only in a folder of this user's own
    core::fs::make_private_dir(dir);
    if (!pending_usable()) return;
    std::string name = new_random_id() + ".json";
    if (source == ReportSource::OtherWindow) name = std::string(k_window_report_prefix) + name;
    write_text(dir / name, compact_json);
    prune(source);
}

void CrashStore::prune(ReportSource source) const {
    if (!pending_usable()) return;
    std::error_code ec;
    fs::directory_iterator it(pending_dir(), ec);
    if (ec) return;
    struct Entry {
        fs::file_time_type time;
        fs::path path;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (is_window_report(p) != (source == ReportSource::OtherWindow)) continue;
        std::error_code tec;
        auto t = fs::last_write_time(p, tec);
        entries.push_back({tec ? fs::file_time_type::min() : t, p});
    }
    const std::size_t limit = source == ReportSource::Main ? k_pending_limit : k_window_pending_limit;
    if (entries.size() <= limit) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (std::size_t i = 0; i < entries.size() - limit; ++i) {
        std::error_code rec;
        if (!fs::is_directory(fs::symlink_status(entries[i].path, rec))) fs::remove(entries[i].path, rec);
    }
}

std::vector<PendingReport> CrashStore::list_pending_reports() const {
    std::vector<PendingReport> out;
    if (!pending_usable()) return out;
    // What the quotas keep, newest first: a folder another program filled with thousands of files
    // costs a glance at each name, and only these are read.
    auto entries = newest_entries(k_pending_limit, [](const fs::path& p) { return !is_window_report(p); });
    auto window = newest_entries(k_window_pending_limit, is_window_report);
    entries.insert(entries.end(), std::make_move_iterator(window.begin()), std::make_move_iterator(window.end()));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PendingEntry& a, const PendingEntry& b) { return newer_than(a.time, b.time); });
    // Every byte read counts, whether it parses or not. A file whose size no longer fits is passed
    // over, so the smaller reports behind a few huge foreign files are still listed.
    if (auto* hook = g_listing_look_hook.load(std::memory_order_relaxed)) hook(pending_dir());
    std::uint64_t read = 0;
    for (const auto& e : entries) {
        if (e.size > k_max_crash_file_bytes || e.size > k_max_listing_bytes - read) continue;
        // Read no further than what is left, in case the file grew since it was looked at; a file
        // that grew past it was read up to there, and that is what it costs.
        const std::uint64_t limit = std::min(k_max_listing_bytes - read, k_max_crash_file_bytes);
        auto text = core::fs::read_file(e.path, {.max_bytes = limit, .follow_links = false});
        if (text) read += text->size();
        else if (text.error().code == "too_large") read = std::min(k_max_listing_bytes, read + limit);
        else read += e.size;
        if (!text || !is_utf8(*text)) continue;
        // Each report is held parsed until the whole list goes to the page.
        auto parsed = parse_ordered_json_or_discarded(*text);
        if (parsed.is_discarded()) continue;
        const std::string name = e.path.filename().string();
        std::string id = name;
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0 && name != "..") id = name.substr(0, dot);
        out.push_back({std::move(id), std::move(parsed)});
    }
    return out;
}

std::vector<fs::path> CrashStore::newest_pending(std::size_t n) const {
    std::vector<fs::path> out;
    auto kept = newest_entries(n, [](const fs::path&) { return true; });
    out.reserve(kept.size());
    for (auto& e : kept) out.push_back(std::move(e.path));
    return out;
}

std::vector<CrashStore::PendingEntry> CrashStore::newest_entries(
    std::size_t n, const std::function<bool(const fs::path&)>& take) const {
    std::vector<PendingEntry> kept;
    if (n == 0 || !pending_usable()) return kept;
    std::error_code ec;
    fs::directory_iterator it(pending_dir(), ec);
    if (ec) return kept;
    const auto newer = [](const PendingEntry& a, const PendingEntry& b) { return newer_than(a.time, b.time); };
    // A heap of the newest seen so far, its oldest on top: memory stays at `n` entries.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!take(it->path())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        PendingEntry e{st.st_mtim, static_cast<std::uint64_t>(st.st_size), it->path()};
        if (kept.size() == n) {
            if (!newer(e, kept.front())) continue;
            std::pop_heap(kept.begin(), kept.end(), newer);
            kept.back() = std::move(e);
        } else {
            kept.push_back(std::move(e));
        }
        std::push_heap(kept.begin(), kept.end(), newer);
    }
    std::sort_heap(kept.begin(), kept.end(), newer);
    return kept;
}

Result<> CrashStore::set_enabled(bool enabled) {
    if (!m_folder) return {};
    std::error_code ec;
    if (enabled) {
        fs::remove(*m_folder / "disabled", ec);
        return {};
    }
    Result<> marked;
    if (const int fault = g_disabled_marker_fault.load(std::memory_order_relaxed); fault != 0)
        marked = std::unexpected(Error::from_errno(fault));
    else
        marked = core::fs::core_write_file_atomic(*m_folder / "disabled", "1", core::fs::FileMode::Private);
    // An entry that stands there already (a folder, say) turns reporting off as well as the file would.
    if (!marked && !reporting_enabled()) marked = {};
    if (!pending_usable()) return marked;
    fs::directory_iterator it(pending_dir(), ec);
    if (ec) return marked;
    std::vector<fs::path> all;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        all.push_back(it->path());
    }
    for (const auto& p : all) {
        std::error_code rec;
        if (!fs::is_directory(fs::symlink_status(p, rec))) fs::remove(p, rec);
    }
    return marked;
}

void CrashStore::delete_report(std::string_view id) {
    if (!is_report_id(id) || !pending_usable()) return;
    std::error_code ec;
    fs::remove(pending_dir() / (std::string(id) + ".json"), ec);
}

void set_listing_look_test_hook(void (*hook)(const fs::path& pending)) {
    g_listing_look_hook.store(hook, std::memory_order_relaxed);
}

void set_disabled_marker_test_fault(int os_errno) {
    g_disabled_marker_fault.store(os_errno, std::memory_order_relaxed);
}

}  // namespace velorn::app::crash
