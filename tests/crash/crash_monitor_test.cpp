// The session record and the report of a run that ended without a clean exit.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "app/src/crash/monitor.hpp"
#include "tests/support/files_read.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test {
namespace crash_monitor_test {

namespace fs = std::filesystem;
using app::crash::CrashMonitor;
using ojson = nlohmann::ordered_json;

constexpr const char* k_prev = "0123456789abcdef0123456789abcdef";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct Start {
    TempDir home;
    TestClock clock;  // wall 1,700,000,000,000
    std::map<std::string, std::string> env{{"XDG_SESSION_ID", "7"}};
    fs::path sessions = home / "systemd-sessions";
    std::unique_ptr<CrashMonitor> monitor;

    fs::path crash() const { return home / "crash"; }
    void run(std::vector<std::string> args = {"velorn"}) {
        monitor = std::make_unique<CrashMonitor>(CrashMonitor::Options{
            .data_folder = home.path(),
            .args = std::move(args),
            .clock = &clock,
            .env = [this](const char* name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            .systemd_sessions = sessions,
            .heartbeat = false});
        monitor->start();
    }
    std::vector<ojson> reports() const { return [&] {
        std::vector<ojson> out;
        for (auto& r : monitor->store().list_pending_reports()) out.push_back(r.report);
        return out;
    }(); }
};

// A fault handler killed while it wrote (the watchdog, a logout) leaves its staged report; each such
// end would add one.
TEST(CrashMonitor, StartRemovesStagedReportsLeftByAKilledHandler) {
    Start s;
    const auto staged = s.crash() / ".native-0123456789abcdef0123456789abcdef.json";
    put(staged, R"({"kind":"native_crash","mess)");
    put(s.crash() / "install_id", k_prev);
    s.run();
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(slurp(s.crash() / "install_id"), k_prev);
    EXPECT_TRUE(s.reports().empty());
}

// Reports and the session record hold what the user did (breadcrumbs, pages' errors): other users of
// the computer read none of them, whatever the umask or an earlier version's folder.
TEST(CrashMonitor, TheCrashFolderIsTheUsersAlone) {
    Start s;
    const mode_t before = ::umask(022);
    fs::create_directories(s.crash());  // as an earlier version left it: 0755
    s.run();
    s.monitor->store().save_pending_report(R"({"kind":"panic"})");
    s.monitor->store().save_pending_report(R"({"w":1})", app::crash::ReportSource::OtherWindow);
    (void)s.monitor->store().read_install_id();
    ::umask(before);
    std::vector<fs::path> paths{s.crash(), s.crash() / "pending", s.crash() / "running", s.crash() / "install_id"};
    for (const auto& e : fs::directory_iterator(s.crash() / "pending")) paths.push_back(e.path());
    ASSERT_EQ(paths.size(), 6u);
    for (const auto& p : paths) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 077, 0u) << p << " has mode " << std::oct << (st.st_mode & 07777);
    }
}

// A link in the crash folder's place (another program's) is not followed: the folder it names keeps
// its files as they were, whatever their names, through a start, its heartbeat writes, the install id
// and a clean exit.
TEST(CrashMonitor, ALinkInTheCrashFoldersPlaceIsNotWrittenThrough) {
    Start s;
    const auto elsewhere = s.home / "documents";
    const std::map<std::string, std::string> mine{
        {"running", fmt::format(R"({{"session":"{}","startedMs":1,"beatMs":20000}})", k_prev)},
        {"install_id", "mine"},
        {".native-0123456789abcdef0123456789abcdef.json", "mine"}};
    for (const auto& [name, text] : mine) put(elsewhere / name, text);
    fs::create_directory_symlink(elsewhere, s.crash());
    s.run();
    s.monitor->write_crash_session();
    EXPECT_EQ(s.monitor->store().read_install_id().size(), 32u);
    s.monitor->mark_clean_exit();
    std::map<std::string, std::string> held;
    for (const auto& e : fs::directory_iterator(elsewhere))
        held[e.path().filename().string()] = e.is_directory() ? "a folder" : slurp(e.path());
    EXPECT_EQ(held, mine);
}

TEST(CrashMonitor, FirstStartWritesTheRecordAndReportsNothing) {
    Start s;
    s.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "";
    s.env["XDG_SESSION_TYPE"] = "x11";
    s.env["XDG_CURRENT_DESKTOP"] = "\xff";
    s.run({"velorn", "--hidden"});
    EXPECT_TRUE(s.reports().empty());
    auto rec = ojson::parse(slurp(s.crash() / "running"));
    EXPECT_EQ(rec["session"], s.monitor->session_id());
    EXPECT_EQ(rec["startedMs"], 1'700'000'000'000u);
    rec.erase("session");
    rec.erase("pid");
    EXPECT_EQ(rec.dump(),
              R"({"startedMs":1700000000000,"beatMs":1700000000000,"appVersion":"0.3.9","hidden":true,)"
              R"("gpu":false,"loginSession":"7","sessionType":"x11","desktop":"","breadcrumbs":[]})");
}

TEST(CrashMonitor, LeftOverRecordBecomesAnAbnormalExitReport) {
    Start s;
    put(s.crash() / "running",
        fmt::format(R"({{"session":"{}","startedMs":1699999000000,"beatMs":1699999990000,"appVersion":"0.3.8",)"
                    R"("pid":5,"hidden":false,"gpu":true,"loginSession":"7","sessionType":"wayland",)"
                    R"("desktop":"GNOME","breadcrumbs":[{{"t":"x","cat":"ui","msg":"open"}}]}})",
                    k_prev));
    s.run();
    auto reports = s.reports();
    ASSERT_EQ(reports.size(), 1u);
    ojson r = reports[0];
    EXPECT_EQ(r["installId"], slurp(s.crash() / "install_id"));
    r.erase("installId");
    r.erase("osVersion");
    r.erase("arch");
    EXPECT_EQ(r.dump(),
              fmt::format(R"({{"kind":"abnormal_exit","platform":"linux","appVersion":"0.3.8",)"
                          R"("message":"Uygulama beklenmedik şekilde kapandı","stack":"",)"
                          R"("breadcrumbs":[{{"t":"x","cat":"ui","msg":"open"}}],)"
                          R"("context":{{"session":"{}","uptimeSec":990,"heartbeatSec":30,"exitVia":"unknown",)"
                          R"("sinceLastBeatSec":10,"updatedSince":true,"hidden":false,"gpu":true,)"
                          R"("sessionType":"wayland","desktop":"GNOME"}},"occurredAt":"2023-11-14T22:13:10.000Z"}})",
                          k_prev));
    // Judged once: the record is now this run's.
    EXPECT_EQ(ojson::parse(slurp(s.crash() / "running"))["session"], s.monitor->session_id());
}

// What lies in the crash folder is read only as far as a crash record can go, and never through a
// link: a file of many gigabytes in the place of the session record or of a report (a damaged disk,
// another program) would otherwise be read whole at start-up and by every listing. Each case runs in a
// child whose memory may grow by 512 MiB at most (so a reader that takes it all fails there, not on
// the machine); the huge files are sparse.
TEST(CrashMonitor, AHugeOrLinkedFileInTheCrashFolderIsNeverReadWhole) {
    constexpr std::uintmax_t k_huge = std::uintmax_t{64} << 30;
    const std::string prev_record =
        fmt::format(R"({{"session":"{}","startedMs":1699999000000,"beatMs":1699999990000}})", k_prev);
    const std::string panic_of_prev = fmt::format(R"({{"kind":"panic","context":{{"session":"{}"}}}})", k_prev);
    struct Row {
        const char* name;
        bool huge_record;       // `running` is a huge file
        const char* pending;    // a file of `pending`: "huge", "link" (to a report outside), or none
        bool abnormal_report;   // the previous run is reported
    };
    for (const Row r : {Row{"huge record", true, nullptr, false}, Row{"huge report", false, "huge", true},
                        Row{"linked report", false, "link", true}}) {
        SCOPED_TRACE(r.name);
        Start s;
        fs::create_directories(s.crash() / "pending");
        if (r.huge_record) {
            put(s.crash() / "running", "");
            fs::resize_file(s.crash() / "running", k_huge);
        } else {
            put(s.crash() / "running", prev_record);
        }
        if (r.pending && std::string_view(r.pending) == "huge") {
            put(s.crash() / "pending/huge.json", "");
            fs::resize_file(s.crash() / "pending/huge.json", k_huge);
        } else if (r.pending) {
            // A report of the previous run that is not in the folder would hide its abnormal end.
            put(s.home / "elsewhere.json", panic_of_prev);
            fs::create_symlink(s.home / "elsewhere.json", s.crash() / "pending/link.json");
        }
        const int status = run_with_memory_limit(std::size_t{512} << 20, [&] {
            const PeakMemory peak;
            if (!peak.usable()) return 2;
            s.run();
            int listed_foreign = 0;
            for (const auto& p : s.monitor->store().list_pending_reports())
                if (p.id == "huge" || p.id == "link") ++listed_foreign;
            if (listed_foreign != 0) return 3;
            // A record or report is a few hundred kilobytes at most.
            return peak.growth() < (std::uint64_t{64} << 20) ? 0 : 4;
        });
        if (status == 2) GTEST_SKIP() << "the kernel does not reset the peak of resident memory here";
        EXPECT_EQ(status, 0) << "3: a file of another folder was listed, 4: a huge file was read";
        if (status != 0) continue;
        // The child's start left its traces on disk: this run's record, and the report it judged due.
        const auto record = ojson::parse(slurp(s.crash() / "running"), nullptr, false);
        ASSERT_TRUE(record.is_object());
        EXPECT_NE(record["session"], k_prev);
        int abnormal = 0;
        for (const auto& e : fs::directory_iterator(s.crash() / "pending")) {
            if (fs::is_symlink(e.symlink_status()) || e.path().filename() == "huge.json") continue;
            abnormal += ojson::parse(slurp(e.path()), nullptr, false).value("kind", "") == "abnormal_exit";
        }
        EXPECT_EQ(abnormal, r.abnormal_report ? 1 : 0);
        EXPECT_EQ(slurp(s.home / "elsewhere.json"), r.pending && std::string_view(r.pending) == "link" ? panic_of_prev : "");
    }
}

// The start looks for the previous run's own report among the newest stored reports only: a folder
// that thousands of files as large as a report may be were put in (sparse here, and no report of
// that run) costs a glance at each name, not a read of each file, and the previous run's report, a
// few places behind the newest, still keeps its end from being reported a second time. What was read
// is what the kernel saw read.
TEST(CrashMonitor, TheStartReadsOnlyTheNewestReports) {
    constexpr int k_foreign = 2000;
    const std::string prev_record =
        fmt::format(R"({{"session":"{}","startedMs":1699999000000,"beatMs":1699999990000}})", k_prev);
    const std::string panic_of_prev = fmt::format(R"({{"kind":"panic","context":{{"session":"{}"}}}})", k_prev);
    struct Row {
        const char* name;
        bool own_report;  // the previous run's panic report lies among the foreign files
        bool abnormal;    // its end is reported now
    };
    for (const Row r : {Row{"its own report stored", true, false}, Row{"no report of its own", false, true}}) {
        SCOPED_TRACE(r.name);
        Start s;
        const fs::path pending = s.crash() / "pending";
        fs::create_directories(pending);
        put(s.crash() / "running", prev_record);
        // Oldest first: the foreign files, then (the eleventh newest) the previous run's report, then ten
        // foreign files newer than it, as a clock set back would leave them.
        const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);
        for (int i = 0; i < k_foreign; ++i) {
            const fs::path f = pending / fmt::format("{:032x}.json", i);
            write_huge_sparse(f, R"({"kind":"panic","context":{"session":"another"}})", app::crash::k_max_crash_file_bytes);
            const int rank = i < k_foreign - 10 ? i : i + 1;
            fs::last_write_time(f, t0 + std::chrono::seconds(rank));
        }
        if (r.own_report) {
            put(pending / "own.json", panic_of_prev);
            fs::last_write_time(pending / "own.json", t0 + std::chrono::seconds(k_foreign - 10));
        }
        const auto read = files_read_in(pending, [&] { s.run(); });
        ASSERT_TRUE(read) << "the kernel's queue of events overflowed: far more files than the newest were read";
        EXPECT_LE(read->size(), app::crash::k_judged_reports);
        EXPECT_EQ(read->contains("own.json"), r.own_report);
        for (int i = k_foreign - 10; i < k_foreign; ++i)
            EXPECT_TRUE(read->contains(fmt::format("{:032x}.json", i))) << "a newer file was passed over";
        // A report stored now is small: the foreign files are all of the bound's size.
        int abnormal = 0;
        for (const auto& e : fs::directory_iterator(pending)) {
            if (fs::file_size(e.path()) >= app::crash::k_max_crash_file_bytes) continue;
            abnormal += ojson::parse(slurp(e.path()), nullptr, false).value("kind", "") == "abnormal_exit";
        }
        EXPECT_EQ(abnormal, r.abnormal ? 1 : 0);
        EXPECT_EQ(ojson::parse(slurp(s.crash() / "running"))["session"], s.monitor->session_id());
    }
}

TEST(CrashMonitor, WhatThePreviousRecordSays) {
    capture_log();
    struct Row {
        const char* name;
        std::string record;  // {} stands for the previous session id
        std::string message;  // empty: no report
        std::string context_part = {};
        std::function<void(Start&)> prepare = {};
    };
    const std::string atexit_message =
        "Uygulama olay döngüsü dışında exit() ile kapandı (ekran bağlantısı koptu / GTK-Wayland hatası)";
    const std::string early = "Uygulama açılışta beklenmedik şekilde kapandı";
    const std::string later = "Uygulama beklenmedik şekilde kapandı";
    const std::vector<Row> rows{
        {"9999 ms of uptime", R"({"session":"{}","startedMs":1000,"beatMs":10999})", early},
        {"10000 ms of uptime", R"({"session":"{}","startedMs":1000,"beatMs":11000})", later},
        {"beat before start", R"({"session":"{}","startedMs":50000,"beatMs":1000})", early, R"("uptimeSec":0)"},
        {"no start time", R"({"session":"{}","beatMs":123456})", early, R"("uptimeSec":123,)"},
        {"start time not a u64", R"({"session":"{}","startedMs":-5,"beatMs":99000})", early},
        {"exit() outside the loop", R"({"session":"{}","exit":"atexit"})", atexit_message, R"("exitVia":"atexit")"},
        {"exit marked clean", R"({"session":"{}","exit":"quit"})", ""},
        {"empty session", R"({"session":"","startedMs":1})", ""},
        {"session not a string", R"({"session":5})", ""},
        {"not an object", R"([1,2])", ""},
        {"not JSON", R"({"session":)", ""},
        {"missing version", R"({"session":"{}"})", early, R"("updatedSince":false)"},
        {"same login session", R"({"session":"{}","loginSession":"7"})", early, "",
         [](Start& s) { fs::create_directories(s.sessions); }},
        {"login session closed", R"({"session":"{}","loginSession":"3"})", "", "",
         [](Start& s) { fs::create_directories(s.sessions); }},
        {"login session still open", R"({"session":"{}","loginSession":"3"})", early, "",
         [](Start& s) { put(s.sessions / "3", ""); }},
        {"no systemd sessions folder", R"({"session":"{}","loginSession":"3"})", early},
        {"login session naming a path", R"({"session":"{}","loginSession":"../3"})", early, "",
         [](Start& s) { fs::create_directories(s.sessions); }},
        {"own panic already stored", R"({"session":"{}"})", "", "",
         [](Start& s) { put(s.crash() / "pending/p.json", std::string(R"({"kind":"panic","s":")") + k_prev + "\"}"); }},
        {"own native crash stored", R"({"session":"{}"})", "", "",
         [](Start& s) { put(s.crash() / "pending/p.json", std::string(R"({"kind":"native_crash","s":")") + k_prev + "\"}"); }},
        {"another session's panic", R"({"session":"{}"})", early, "",
         [](Start& s) { put(s.crash() / "pending/p.json", R"({"kind":"panic","s":"other"})"); }},
        {"reporting off", R"({"session":"{}"})", "", "", [](Start& s) { put(s.crash() / "disabled", ""); }},
    };
    for (const auto& row : rows) {
        Start s;
        std::string record = row.record;
        if (auto at = record.find("{}"); at != std::string::npos) record.replace(at, 2, k_prev);
        put(s.crash() / "running", record);
        if (row.prepare) row.prepare(s);
        s.run();
        std::vector<ojson> abnormal;
        for (auto& r : s.reports()) {
            if (r.is_object() && r.value("kind", "") == "abnormal_exit") abnormal.push_back(r);
        }
        if (row.message.empty()) {
            EXPECT_TRUE(abnormal.empty()) << row.name;
        } else {
            ASSERT_EQ(abnormal.size(), 1u) << row.name;
            EXPECT_EQ(abnormal[0]["message"], row.message) << row.name;
            EXPECT_NE(abnormal[0]["context"].dump().find(row.context_part), std::string::npos)
                << row.name << ": " << abnormal[0]["context"].dump();
        }
        // Whatever was found, this run's record replaced the old one.
        EXPECT_EQ(ojson::parse(slurp(s.crash() / "running"))["session"], s.monitor->session_id()) << row.name;
    }
    const auto log = logged_text();
    EXPECT_NE(log.find("crash: önceki oturum raporlanmadı: düzgün kapanış işaretli"), std::string::npos);
    EXPECT_NE(log.find("crash: önceki oturum raporlanmadı: giriş oturumu kapandı (oturumdan çıkış)"),
              std::string::npos);
}

TEST(CrashMonitor, CleanExitIsNeverUndoneByARacingHeartbeat) {
    for (int round = 0; round < 50; ++round) {
        Start s;
        s.run();
        std::atomic<bool> go{false};
        std::thread beat([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) s.monitor->write_crash_session();
        });
        go = true;
        s.monitor->mark_clean_exit();
        beat.join();
        ASSERT_FALSE(fs::exists(s.crash() / "running")) << round;
        s.monitor->mark_clean_exit();  // a second mark finds nothing and changes nothing
        s.monitor->rearm();
        ASSERT_TRUE(fs::exists(s.crash() / "running"));
    }
}

}  // namespace crash_monitor_test
}  // namespace velorn::test
