#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/audit/audit_page.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "core/src/fs/state_file.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace velorn;
using namespace velorn::core::link::audit;
using velorn::test::TempDir;

TEST(AuditLog, RecordLines) {
    AuditRecord stop{.at = 5, .event = "stop", .reason = "grant_revoked"};
    EXPECT_EQ(write_audit_record(stop), R"({"at":5,"event":"stop","reason":"grant_revoked"})");
    AuditRecord consent{.at = 1,
                        .event = "consent",
                        .device_id = -7,
                        .name = "Laptop",
                        .scope = ConsentScope::Input,
                        .purpose = 2,
                        .via = "granted",
                        .result = "allow",
                        .path = 5};
    EXPECT_EQ(write_audit_record(consent),
              R"({"at":1,"event":"consent","deviceId":-7,"name":"Laptop","scope":"input","purpose":"clip",)"
              R"("via":"granted","result":"allow","path":"lan_direct"})");
    EXPECT_EQ(normalise_reason("peer_3"), "peer_3");
    EXPECT_EQ(normalise_reason(std::string(40, 'a')), std::string(40, 'a'));
    for (const std::string& bad :
         std::vector<std::string>{"ended_Oops", "a b", "a-b", "", std::string(41, 'a')})
        EXPECT_EQ(normalise_reason(bad), "other");
}

TEST(AuditLog, BadLineNeitherStopsReadingNorTrimming) {
    TempDir dir;
    {
        std::ofstream out(dir / "link_audit.jsonl", std::ios::binary);
        out << R"({"at":1,"event":"a"})"
            << "\r\n"
            << "\xff\xfe broken {"
            << "\n"
            << R"({"at":2,"event":"b"})"
            << "\n";
    }
    auto read = read_audit_log(dir.path());
    ASSERT_TRUE(read);
    ASSERT_EQ(read->records.size(), 2u);
    EXPECT_EQ(read->records[1]["event"], "b");
    EXPECT_EQ(read->skipped, 1u);

    // Over the limit: the newer half of the lines is kept, the damaged one among them, then the new line.
    {
        std::ofstream out(dir / "link_audit.jsonl", std::ios::binary);
        out << "l1\r\nl2\nl3\xff\nl4\n" << std::string(k_audit_limit, 'x') << "\n";
    }
    ASSERT_TRUE(audit_write(dir.path(), AuditRecord{.at = 9, .event = "stop", .reason = "indicator"}));
    auto text = core::fs::read_file(dir / "link_audit.jsonl");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, 8), "l3\xff\nl4\nx");
    EXPECT_TRUE(text->ends_with(std::string("x\n") + R"({"at":9,"event":"stop","reason":"indicator"})"
                                                     "\n"));
}

TEST(AuditLog, ExactLimitIsNotTrimmed) {
    TempDir dir;
    {
        std::ofstream out(dir / "link_audit.jsonl", std::ios::binary);
        out << "a\n" << std::string(k_audit_limit - 2, 'y');
    }
    ASSERT_TRUE(audit_write(dir.path(), AuditRecord{.at = 1, .event = "e"}));
    auto text = core::fs::read_file(dir / "link_audit.jsonl");
    EXPECT_EQ(text->substr(0, 2), "a\n");
}

// A record whose write fails part-way, or a line a crash left unfinished, does not take the next
// record with it.
TEST(AuditLog, UnfinishedLinesDoNotSwallowTheNextRecord) {
    const std::string first = R"({"at":1,"event":"a"})" "\n";
    struct Case {
        const char* what;
        std::string before;  // the file's content
        bool fail_write;     // the next write stops after a few bytes (file size limit)
        std::size_t skipped;
    };
    const Case cases[] = {
        {"write cut short", first, true, 0},
        {"left unfinished", first + R"({"at":2,"ev)", false, 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        {
            std::ofstream out(dir / "link_audit.jsonl", std::ios::binary);
            out << c.before;
        }
        if (c.fail_write) {
            rlimit old{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
            const auto previous = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = old;
            small.rlim_cur = c.before.size() + 5;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            const auto cut = audit_write(dir.path(), AuditRecord{.at = 2, .event = "lost"});
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, previous);
            ASSERT_FALSE(cut) << c.what;
            EXPECT_EQ(core::fs::read_file(dir / "link_audit.jsonl").value_or(""), c.before) << c.what;
        }
        ASSERT_TRUE(audit_write(dir.path(), AuditRecord{.at = 3, .event = "kept"})) << c.what;
        auto read = read_audit_log(dir.path());
        ASSERT_TRUE(read) << c.what;
        ASSERT_EQ(read->records.size(), 2u) << c.what;
        EXPECT_EQ(read->records[0]["event"], "a") << c.what;
        EXPECT_EQ(read->records[1]["event"], "kept") << c.what;
        EXPECT_EQ(read->skipped, c.skipped) << c.what;
    }
}

}  // namespace

namespace audit_log_places {

std::string file_text(const std::filesystem::path& p) { return core::fs::read_file(p).value_or("<none>"); }

// Whatever was put under the log's name, the record lands in the log's own regular file: never through
// a link into another file, never into a pipe's reader, and the write is not reported done otherwise.
TEST(AuditLog, RecordsGoOnlyToTheLogsOwnFile) {
    const std::string line = R"({"at":4,"event":"stop","reason":"indicator"})" "\n";
    enum class Planted { Link, DanglingLink, Pipe };
    for (Planted planted : {Planted::Link, Planted::DanglingLink, Planted::Pipe}) {
        TempDir dir;
        const auto log = dir / "link_audit.jsonl";
        const auto elsewhere = dir / "elsewhere.txt";
        if (planted == Planted::Link) {
            std::ofstream(elsewhere, std::ios::binary) << "keep\n";
            std::filesystem::create_symlink(elsewhere, log);
        } else if (planted == Planted::DanglingLink) {
            std::filesystem::create_symlink(elsewhere, log);
        } else {
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        }
        ASSERT_TRUE(audit_write(dir.path(), AuditRecord{.at = 4, .event = "stop", .reason = "indicator"}));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log)));
        EXPECT_EQ(file_text(log), line);
        EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        if (planted == Planted::Link) {
            EXPECT_EQ(file_text(elsewhere), "keep\n");
        } else if (planted == Planted::DanglingLink) {
            EXPECT_FALSE(std::filesystem::exists(elsewhere));
        }
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link_audit.jsonl.corrupt-1")));
    }
}

// A log made huge from outside is not read whole at every record, and does not stay huge: what is left
// is the whole lines of its tail, then the new record.
TEST(AuditLog, HugeLogIsCutToItsTail) {
    TempDir dir;
    const auto log = dir / "link_audit.jsonl";
    {
        std::ofstream out(log, std::ios::binary);
        out << R"({"at":1,"event":"a"})" << "\n";
    }
    std::filesystem::resize_file(log, 64 * k_audit_limit);  // sparse: then a line of 64 MiB of zeros
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << "\n" << R"({"at":2,"event":"b"})" << "\r\n";
    }
    ASSERT_TRUE(audit_write(dir.path(), AuditRecord{.at = 3, .event = "c"}));
    EXPECT_EQ(file_text(log), R"({"at":2,"event":"b"})" "\n" R"({"at":3,"event":"c"})" "\n");
}

}  // namespace audit_log_places

namespace audit_log_pages {

using namespace velorn::core::link::audit;
using nlohmann::json;

// The page the main window asks for: newest first, narrowed, counted over every page.
TEST(AuditLog, PagesNewestFirstNarrowedByDeviceAndEvent) {
    AuditLines lines;
    lines.skipped = 2;
    const std::vector<json> written = {
        {{"at", 1}, {"event", "consent"}, {"deviceId", 7}, {"result", "allow"}},
        {{"at", 2}, {"event", "consent"}, {"deviceId", 8}, {"result", "not_granted"}},
        {{"at", 3}, {"event", "stop"}, {"reason", "grant_revoked"}},
        {{"at", 4}, {"event", "chan_close"}, {"deviceId", 7}, {"reason", "local"}},
        {{"at", 5}, {"event", "consent"}, {"deviceId", "7"}},  // another writer's text id matches no device
        {{"at", 6}, {"event", "consent"}, {"deviceId", 7}, {"result", "emergency"}},
    };
    lines.records = written;
    struct Case {
        const char* what;
        AuditQuery query;
        std::vector<int> at;  // of the records on the page, in order
        std::size_t matched;
    };
    const Case cases[] = {
        {"everything", {}, {6, 5, 4, 3, 2, 1}, 6},
        {"one device", {.device_id = 7}, {6, 4, 1}, 3},
        {"one event", {.event = "consent"}, {6, 5, 2, 1}, 4},
        {"both", {.device_id = 7, .event = "consent"}, {6, 1}, 2},
        {"second page", {.skip = 2, .limit = 2}, {4, 3}, 6},
        {"past the end", {.skip = 6, .limit = 2}, {}, 6},
        {"no such device", {.device_id = 9}, {}, 0},
        {"empty page asked", {.limit = 0}, {}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto page = audit_page(lines, c.query);
        std::vector<int> at;
        for (const auto& r : page.records) at.push_back(r["at"].get<int>());
        EXPECT_EQ(at, c.at);
        EXPECT_EQ(page.matched, c.matched);
        EXPECT_EQ(page.unreadable, 2u);
    }
    // However much is asked, a page holds at most the bound.
    lines.records.assign(k_audit_page_max + 20, json{{"at", 1}, {"event", "stop"}});
    EXPECT_EQ(audit_page(lines, {.limit = 100000}).records.size(), k_audit_page_max);
    EXPECT_EQ(audit_page(lines, {.limit = 100000}).matched, k_audit_page_max + 20);
    const auto text = audit_page_json(audit_page(lines, {.limit = 1})).dump();
    EXPECT_EQ(text, R"({"records":[{"at":1,"event":"stop"}],"matched":520,"unreadable":2})");
}

}  // namespace audit_log_pages
