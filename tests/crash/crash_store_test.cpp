// The crash folder: times, the install id, storing, pruning and listing reports, the on/off marker.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "app/src/crash/breadcrumbs.hpp"
#include "app/src/crash/store.hpp"
#include "app/src/crash/time.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/files_read.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace crash_store_test {

namespace fs = std::filesystem;
using app::crash::CrashStore;
using app::crash::ReportSource;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(CrashTime, UtcText) {
    struct Row {
        std::uint64_t ms;
        const char* text;
    };
    for (const Row r : {Row{0, "1970-01-01T00:00:00.000Z"}, Row{1'000'000'000'123, "2001-09-09T01:46:40.123Z"},
                        Row{951'782'400'000, "2000-02-29T00:00:00.000Z"},
                        Row{253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
                        Row{253'402'300'800'000, "10000-01-01T00:00:00.000Z"}}) {
        EXPECT_EQ(app::crash::format_utc_millis(r.ms), r.text) << r.ms;
    }
    // The largest time still fits the fixed buffer.
    EXPECT_LT(app::crash::format_utc_millis(UINT64_MAX).size(), app::crash::k_utc_text_max);
}

TEST(CrashStore, InstallIdIsReadTrimmedOrReplacedWhenBlank) {
    TempDir dir;
    CrashStore store(dir.path());
    const std::string id(32, 'a');
    put(dir / "install_id", id + "\n");
    EXPECT_EQ(store.read_install_id(), id);
    EXPECT_EQ(slurp(dir / "install_id"), id + "\n");  // not rewritten

    for (std::string_view bad : {"  \n\t", "", "\xff\xfe"}) {
        put(dir / "install_id", bad);
        const auto fresh = store.read_install_id();
        EXPECT_EQ(fresh.size(), 32u);
        EXPECT_EQ(slurp(dir / "install_id"), fresh);
        EXPECT_EQ(store.read_install_id(), fresh);
    }
    EXPECT_EQ(CrashStore(std::nullopt).read_install_id(), "");
}

TEST(CrashStore, ConcurrentFirstCallsShareOneId) {
    TempDir dir;
    CrashStore store(dir.path());
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& slot : ids) threads.emplace_back([&store, &slot] { slot = store.read_install_id(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(slurp(dir / "install_id"), ids.front());
}

TEST(CrashStore, PruneKeepsTheNewestTwentyOfEachQuota) {
    TempDir dir;
    CrashStore store(dir.path());
    const fs::path pending = dir / "pending";
    // The oldest entries: a foreign file (deleted when its turn comes) and a folder (cannot be).
    put(pending / "foreign.bin", "x");
    fs::create_directories(pending / "sub");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(pending / "foreign.bin", old);
    fs::last_write_time(pending / "sub", old - std::chrono::minutes(1));
    for (int i = 0; i < 19; ++i) store.save_pending_report(R"({"n":)" + std::to_string(i) + "}");
    EXPECT_EQ(count_entries(pending), 21u);  // 19 + two foreign entries, before the 21st report
    store.save_pending_report(R"({"n":19})");
    EXPECT_FALSE(fs::exists(pending / "foreign.bin"));
    EXPECT_TRUE(fs::is_directory(pending / "sub"));
    EXPECT_EQ(count_entries(pending), 21u);  // the folder stays beyond the limit

    // Thirty reports from other windows leave every main report in place.
    for (int i = 0; i < 30; ++i) store.save_pending_report(R"({"w":1})", ReportSource::OtherWindow);
    std::size_t main = 0, window = 0;
    for (const auto& r : store.list_pending_reports()) (r.id.starts_with("w-") ? window : main)++;
    EXPECT_EQ(main, 20u);
    EXPECT_EQ(window, app::crash::k_window_pending_limit);
}

// A report whose write fails midway (past a file-size limit, as on a full disk) leaves nothing in the
// folder: no torn report, no temporary file.
TEST(CrashStore, FailedWriteLeavesNoTornReport) {
    TempDir dir;
    CrashStore store(dir.path());
    store.save_pending_report(R"({"n":1})");
    const std::string big = R"({"stack":")" + std::string(8192, 's') + R"("})";
    const int status = run_with_file_size_limit(1024, [&] {
        store.save_pending_report(big);
        return 0;
    });
    ASSERT_EQ(status, 0);
    std::vector<std::string> held;
    for (const auto& e : fs::directory_iterator(dir / "pending")) held.push_back(slurp(e.path()));
    EXPECT_EQ(held, std::vector<std::string>{R"({"n":1})"});
}

TEST(CrashStore, ListingTakesAnyNameThatHoldsJson) {
    TempDir dir;
    CrashStore store(dir.path());
    put(dir / "pending/notes.txt", R"({"a":1})");
    put(dir / "pending/broken.json", R"({"a":)");
    put(dir / "pending/.hidden", R"(2)");
    put(dir / "pending/bad-utf8.json", "\"\xff\"");
    std::map<std::string, std::string> listed;
    for (const auto& r : store.list_pending_reports()) listed[r.id] = r.report.dump();
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"notes", R"({"a":1})"}, {".hidden", "2"}}));
}

// A link in the place of `pending` is not followed: the folder it names is neither listed nor written
// into, and turning reporting off or deleting a report leaves its files as they were.
TEST(CrashStore, ALinkInThePlaceOfPendingIsNotFollowed) {
    TempDir dir;
    const auto elsewhere = dir / "documents";
    put(elsewhere / "a.json", R"({"mine":1})");
    put(elsewhere / "notes.txt", "mine");
    fs::create_directory_symlink(elsewhere, dir / "pending");
    CrashStore store(dir.path());
    EXPECT_TRUE(store.list_pending_reports().empty());
    store.save_pending_report("1");
    store.delete_report("a");
    store.set_enabled(false);
    EXPECT_EQ(count_entries(elsewhere), 2u);
    EXPECT_EQ(slurp(elsewhere / "a.json"), R"({"mine":1})");
    EXPECT_EQ(slurp(elsewhere / "notes.txt"), "mine");
}

// Thousands of large reports that another program put in `pending` are not all taken into memory by
// one listing: it holds them up to its bound. Here 300 names of one 2 MiB report (hard links, so the
// disk holds it once) in a child whose memory may grow by 512 MiB at most.
TEST(CrashStore, AListingOfAFolderFullOfLargeReportsStopsAtItsBound) {
    TempDir dir;
    const std::string report = R"({"stack":")" + std::string(std::size_t{2} << 20, 's') + R"("})";
    put(dir / "pending/r-0.json", report);
    for (int i = 1; i < 300; ++i)
        fs::create_hard_link(dir / "pending/r-0.json", dir / "pending" / ("r-" + std::to_string(i) + ".json"));
    CrashStore store(dir.path());
    const int status = run_with_memory_limit(std::size_t{512} << 20, [&] {
        const auto listed = store.list_pending_reports();
        const std::size_t most = app::crash::k_max_listing_bytes / report.size();
        return listed.size() == most ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "3: not as many reports as the bound holds; 125: it threw (std::bad_alloc); -1: the child ended abnormally";
    EXPECT_EQ(count_entries(dir / "pending"), 300u);  // listing deletes nothing
}

// A folder that another program filled with thousands of files as large as a report may be, none of
// them one (text that is no JSON, or a report cut off into zeros; sparse here), is not read whole by
// each listing: only the newest names of each quota are read, and every byte read counts against the
// listing's bound. The reports stored among the newest are all listed, newest first, even behind three
// newer foreign files. What was read is what the kernel saw read and the bytes the process read.
TEST(CrashStore, AListingReadsOnlyTheNewestFilesUpToItsBound) {
    constexpr int k_foreign = 2000;
    TempDir dir;
    const fs::path pending = dir / "pending";
    fs::create_directories(pending);
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);
    const auto foreign_name = [](int i) {
        return fmt::format("{}{:032x}.json", i % 5 == 0 ? app::crash::k_window_report_prefix : "", i);
    };
    // Oldest first: the foreign files but the three newest, then the reports, then those three.
    for (int i = 0; i < k_foreign; ++i) {
        const fs::path f = pending / foreign_name(i);
        write_huge_sparse(f, i % 2 == 0 ? "not a report" : R"({"kind":"panic","context":{"session":")",
                          app::crash::k_max_crash_file_bytes);
        const int rank = i < k_foreign - 3 ? i : i + 100;
        fs::last_write_time(f, t0 + std::chrono::seconds(rank));
    }
    const std::vector<std::string> reports{"main-1", "w-window-1", "main-2", "main-3", "w-window-2"};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        put(pending / (reports[i] + ".json"), fmt::format(R"({{"kind":"panic","n":{}}})", i));
        fs::last_write_time(pending / (reports[i] + ".json"), t0 + std::chrono::seconds(k_foreign + i));
    }

    CrashStore store(dir.path());
    std::vector<app::crash::PendingReport> listed;
    std::uint64_t bytes = 0;
    const auto read = files_read_in(pending, [&] {
        const std::uint64_t before = bytes_read_by_process();
        listed = store.list_pending_reports();
        bytes = bytes_read_by_process() - before;
    });
    ASSERT_TRUE(read) << "the kernel's queue of events overflowed: far more files than the newest were read";
    EXPECT_LE(read->size(), app::crash::k_pending_limit + app::crash::k_window_pending_limit);
    EXPECT_LE(bytes, app::crash::k_max_listing_bytes + 65536);
    for (int i = k_foreign - 3; i < k_foreign; ++i)
        EXPECT_TRUE(read->contains(foreign_name(i))) << "a newer file was passed over";
    for (const auto& r : reports) EXPECT_TRUE(read->contains(r + ".json")) << r;
    std::vector<std::string> ids;
    for (const auto& r : listed) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"w-window-2", "main-3", "main-2", "w-window-1", "main-1"}));
    EXPECT_EQ(count_entries(pending), k_foreign + reports.size());  // listing deletes nothing
}

// Files that grow between the listing's look at them and its read (another program writing into
// `pending`) cost what was read of them, not the size they were seen at: thirty small files that grow
// to 4 MiB each just before the reads take no more than the listing's bound, and the newest report,
// read first, is still listed.
TEST(CrashStore, FilesThatGrowAfterTheLookCostWhatWasReadOfThem) {
    TempDir dir;
    const fs::path pending = dir / "pending";
    fs::create_directories(pending);
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 29; ++i) {
        const fs::path f = pending / fmt::format("grow-{:02}.json", i);
        put(f, "{");
        fs::last_write_time(f, t0 + std::chrono::seconds(i));
    }
    put(pending / "main-1.json", R"({"kind":"panic"})");
    fs::last_write_time(pending / "main-1.json", t0 + std::chrono::seconds(60));
    app::crash::set_listing_look_test_hook([](const fs::path& folder) {
        for (int i = 0; i < 29; ++i) {
            std::ofstream out(folder / fmt::format("grow-{:02}.json", i), std::ios::app | std::ios::binary);
            out << std::string(app::crash::k_max_crash_file_bytes, ' ');
        }
    });
    CrashStore store(dir.path());
    const std::uint64_t before = bytes_read_by_process();
    const auto listed = store.list_pending_reports();
    const std::uint64_t bytes = bytes_read_by_process() - before;
    app::crash::set_listing_look_test_hook(nullptr);
    EXPECT_LE(bytes, app::crash::k_max_listing_bytes + 65536);
    EXPECT_GE(bytes, app::crash::k_max_listing_bytes - app::crash::k_max_crash_file_bytes);  // they were read
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "main-1");
}

TEST(CrashStore, DisabledMarkerTurnsStoringOffAndOnAtOnce) {
    TempDir dir;
    CrashStore store(dir.path());
    store.save_pending_report("1");
    store.set_enabled(false);
    EXPECT_FALSE(store.reporting_enabled());
    EXPECT_EQ(slurp(dir / "disabled"), "1");
    EXPECT_TRUE(store.list_pending_reports().empty());
    store.save_pending_report("2");
    EXPECT_EQ(count_entries(dir / "pending"), 0u);
    store.set_enabled(true);
    EXPECT_TRUE(store.reporting_enabled());
    store.save_pending_report("3");
    ASSERT_EQ(store.list_pending_reports().size(), 1u);
    EXPECT_EQ(store.list_pending_reports()[0].report, 3);
    // A folder named `disabled` counts too.
    fs::create_directories(dir / "disabled");
    EXPECT_FALSE(store.reporting_enabled());
    EXPECT_FALSE(CrashStore(std::nullopt).reporting_enabled());
}

TEST(Breadcrumbs, RingKeepsTheLastThirtyWithCutTexts) {
    app::crash::Breadcrumbs ring;
    for (int i = 1; i <= 31; ++i) ring.add("c", std::to_string(i), 0);
    auto list = ring.copy();
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list.front()["msg"], "2");
    EXPECT_EQ(list.back()["msg"], "31");
    EXPECT_EQ(list.back().dump(), R"({"t":"1970-01-01T00:00:00.000Z","cat":"c","msg":"31"})");

    std::string turkish;
    for (int i = 0; i < 250; ++i) turkish += "ş";
    ring.add("", turkish, 0);
    ring.add(std::string(300, 'k'), std::string(200, 'm'), 0);
    list = ring.copy();
    const std::string cut = list[28]["msg"];
    EXPECT_EQ(cut.size(), 400u);  // 200 two-byte characters
    EXPECT_EQ(list[28]["cat"], "");
    EXPECT_EQ(list[29]["msg"].get<std::string>().size(), 200u);
    // The category is cut as the message is: a caller cannot grow every crash record without bound.
    EXPECT_EQ(list[29]["cat"].get<std::string>().size(), 200u);

    // The fault handler's copy is the same text.
    std::string buf(app::crash::k_breadcrumb_snapshot_bytes, '\0');
    buf.resize(ring.try_copy_json(buf.data(), buf.size()));
    EXPECT_EQ(buf, list.dump());
    char tiny[8];
    EXPECT_EQ(std::string(tiny, ring.try_copy_json(tiny, sizeof tiny)), "[]");

    ring.add(turkish, "m", 0);
    EXPECT_EQ(ring.copy().back()["cat"].get<std::string>().size(), 400u);
}

}  // namespace crash_store_test
}  // namespace velorn::test
