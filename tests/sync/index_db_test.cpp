#include "core/src/sync/index_db.hpp"
#include "core/src/sync/scan_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

FileRow row(std::int64_t size, std::string hash, std::optional<std::int64_t> version = std::nullopt,
            std::optional<std::string> blocks = std::nullopt) {
    return FileRow{size, 1000 + size, std::move(hash), version, std::move(blocks)};
}

std::vector<std::string> rels(const std::vector<RelRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.rel);
    std::sort(out.begin(), out.end());
    return out;
}

// The paths of a scan's rows in the order it holds them.
std::vector<std::string> rels(const ScanRows& rows) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(rows.rel(i));
    return out;
}

std::string sqlite(const stdfs::path& db, const std::string& sql) {
    return test::run_command("sqlite3 " + test::shell_quote(db.string()) + " " + test::shell_quote(sql)).value_or("");
}

TEST(IndexDb, CreatesTheFolderTheTableAndTheSchemaVersion) {
    velorn::test::TempDir dir;
    auto db = IndexDb::open(dir / "u1/deep");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ((*db)->schema_version(), k_index_schema_version);
    EXPECT_TRUE(stdfs::exists(dir / "u1/deep/index.db"));
    db->reset();
    if (!test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    EXPECT_EQ(sqlite(dir / "u1/deep/index.db", "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(sqlite(dir / "u1/deep/index.db", "SELECT group_concat(name) FROM pragma_table_info('files');"),
              "ns,rel,size,mtime,hash,version_id,node_id,blocks,committed_seq\n");
}

TEST(IndexDb, MigratesAFileWithoutTheBlocksColumn) {
    if (!test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    velorn::test::TempDir dir;
    const stdfs::path file = dir / "index.db";
    sqlite(file,
           "CREATE TABLE files (ns INTEGER NOT NULL, rel TEXT NOT NULL, size INTEGER, mtime INTEGER, hash TEXT, "
           "version_id INTEGER, node_id INTEGER, PRIMARY KEY(ns, rel));"
           "INSERT INTO files VALUES (1, 'a.txt', 3, 4, 'h', 5, 6);"
           "CREATE TABLE pull_retry (node_id INTEGER PRIMARY KEY, ns INTEGER NOT NULL, rel TEXT NOT NULL, "
           "kind TEXT NOT NULL, version_id INTEGER NOT NULL, size INTEGER, hash TEXT NOT NULL, "
           "attempts INTEGER NOT NULL, due_ms INTEGER NOT NULL);"
           "INSERT INTO pull_retry VALUES (6, 1, 'a.txt', 'file', 8, 3, 'h2', 1, 99);");
    {
        auto db = IndexDb::open(dir.path());
        ASSERT_TRUE(db) << db.error().text();
        EXPECT_EQ((*db)->schema_version(), k_index_schema_version);
        EXPECT_EQ((*db)->index_get(1, "a.txt"), (FileRow{3, 4, "h", 5, std::nullopt}));
        const auto waiting = (*db)->retry_list();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_FALSE(waiting[0].change.is_deleted);
        EXPECT_EQ(waiting[0].change.version_id, 8);
        EXPECT_EQ(waiting[0].change.hash, "h2");
    }
    // Opening the migrated file again changes nothing.
    auto again = IndexDb::open(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->index_find_by_node(1, 6)->rel, "a.txt");
    EXPECT_EQ(sqlite(file, "PRAGMA user_version;"), std::to_string(k_index_schema_version) + "\n");
    // A node is found without a pass over every row, in an old file as in a new one.
    EXPECT_NE(sqlite(file, "EXPLAIN QUERY PLAN SELECT rel FROM files WHERE ns=1 AND node_id=6;").find("node_id=?"),
              std::string::npos);
}

TEST(IndexDb, UpsertKeepsKnownIdsAndBlocks) {
    velorn::test::TempDir dir;
    auto db = std::move(IndexDb::open(dir.path()).value());
    db->index_upsert(1, "a.txt", row(10, "h1", 7, "b1,b2"), 70);
    db->index_upsert(1, "a.txt", row(20, "h2"), std::nullopt);
    EXPECT_EQ(db->index_get(1, "a.txt"), (FileRow{20, 1020, "h2", 7, "b1,b2"}));
    EXPECT_EQ(db->index_find_by_node(1, 70)->rel, "a.txt");
    // Namespaces are independent.
    db->index_upsert(2, "a.txt", row(1, "x"), 71);
    db->index_delete(1, "a.txt");
    EXPECT_FALSE(db->index_get(1, "a.txt"));
    EXPECT_TRUE(db->index_get(2, "a.txt"));
    EXPECT_FALSE(db->index_find_by_node(1, 71));
}

TEST(IndexDb, RowsUnderMatchExactlyAndCaseSensitively) {
    velorn::test::TempDir dir;
    auto db = std::move(IndexDb::open(dir.path()).value());
    for (const char* rel : {"Docs", "Docs/a.txt", "Docs/sub/b.txt", "docs/c.txt", "Docs2/a.txt", "Docs0", "a_b/x",
                            "axb/c.txt", "100%/y", "100x/c.txt", "", "Docs/"}) {
        db->index_upsert(1, rel, row(1, "h"), std::nullopt);
    }
    db->index_upsert(2, "Docs/other-ns.txt", row(1, "h"), std::nullopt);
    EXPECT_EQ(rels(db->index_rows_under(1, "Docs")),
              (std::vector<std::string>{"Docs", "Docs/", "Docs/a.txt", "Docs/sub/b.txt"}));
    EXPECT_EQ(rels(db->index_rows_under(1, "Docs/")),
              (std::vector<std::string>{"Docs/", "Docs/a.txt", "Docs/sub/b.txt"}));
    EXPECT_EQ(rels(db->index_rows_under(1, "a_b")), (std::vector<std::string>{"a_b/x"}));
    EXPECT_EQ(rels(db->index_rows_under(1, "100%")), (std::vector<std::string>{"100%/y"}));
    EXPECT_EQ(rels(db->index_rows_under(1, "")), (std::vector<std::string>{""}));
}

// A folder's rows are the row at its path and those whose path begins with it and "/", byte for byte:
// names that sort next to "/" ('.', '-', '0', '!'), other cases and trailing slashes are matched as
// such, by the index lookups and the waiting changes' alike, and another namespace's are left out.
TEST(IndexDb, RowsAtOrUnderAFolderAreTheFolderAndItsChildren) {
    velorn::test::TempDir dir;
    auto db = std::move(IndexDb::open(dir.path()).value());
    const std::vector<std::string> names = {
        "",      "a",      "a/",      "A/b/c",   "a/B",    "a/B/c",   "a/b",     "a/b/",    "a/b//",
        "a/b//x", "a/b/!", "a/b/.x",  "a/b/-x",  "a/b/0",  "a/b/c",   "a/b/c/d", "a/b/\xc3\xa9", "a/b!",
        "a/b-",  "a/b-/c", "a/b.",    "a/b.c",   "a/b0",   "a/b0/c",  "a/bb",    "a/b c",   "b"};
    std::int64_t node = 1;
    for (const std::string& name : names) {
        db->index_upsert(1, name, row(1, "h"), std::nullopt);
        db->index_upsert(2, name + "~other", row(1, "h"), std::nullopt);
        NodeChange c;
        c.id = node++;
        c.device_id = 1;
        c.path = name;
        c.kind = "file";
        c.version_id = 1;
        c.hash = "h";
        c.seq = 1;
        db->retry_put(PullRetry{c, 1, 0, std::nullopt});
    }
    for (const std::string path : {"a/b", "a/b/", "a/b//", "a", "a/", "A", "a/B", "a/b0", "a/b.", "a/b-", "a/b/c", ""}) {
        SCOPED_TRACE("path \"" + path + "\"");
        std::string_view base = path;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        const std::string below = std::string(base) + "/";
        std::vector<std::string> expected;
        std::vector<std::int64_t> expected_ids;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != path && !names[i].starts_with(below)) continue;
            expected.push_back(names[i]);
            expected_ids.push_back(static_cast<std::int64_t>(i) + 1);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rels(db->index_rows_under(1, path)), expected);
        if (!path.empty()) {
            // A scan's rows are the same ones, sorted, and each is found by its path.
            const ScanRows scan = db->index_scan_rows(1, path);
            EXPECT_EQ(rels(scan), expected);
            for (std::size_t i = 0; i < scan.size(); ++i) EXPECT_EQ(scan.find(scan.rel(i)), i);
        }
        EXPECT_EQ(db->index_knows_under(1, path), !expected.empty());
        if (path.find_first_not_of('/') != std::string::npos) {
            EXPECT_EQ(db->index_count_under(1, path), expected.size());
        }
        std::vector<std::int64_t> waiting = db->retry_ids_under(1, path, 2);
        std::sort(waiting.begin(), waiting.end());
        EXPECT_EQ(waiting, expected_ids);
        EXPECT_TRUE(db->retry_ids_under(1, path, 1).empty());
    }
}

std::vector<std::int64_t> waiting_ids(const std::vector<PullRetry>& waiting) {
    std::vector<std::int64_t> out;
    for (const auto& r : waiting) out.push_back(r.change.id);
    return out;
}

// The lookups a pass repeats search an index, in a new file and in one migrated from the first
// schema (whose columns the indexes need come with the migration), and answer in feed order.
TEST(IndexDb, PassLookupsSearchAnIndex) {
    const std::map<std::string, std::string> searches = {
        {"index_rows_under", "(ns=? AND rel>? AND rel<?)"},
        {"index_knows_under", "(ns=? AND rel>? AND rel<?)"},
        {"index_count_under", "(ns=? AND rel>? AND rel<?)"},
        {"retry_ids_under", "(ns=? AND rel>? AND rel<?)"},
        {"retry_due", "pull_retry_due (deleted=? AND due_ms<?)"},
        {"retry_untried", "pull_retry_untried (attempts=?)"},
        {"retry_first", "pull_retry_order"},
        {"retry_conflict_copies", "pull_retry_copies"},
        {"index_scan_rows", "(ns=?)"},
        {"index_scan_rows_under", "(ns=? AND rel>? AND rel<?)"},
    };
    for (const bool migrated : {false, true}) {
        SCOPED_TRACE(migrated ? "migrated file" : "new file");
        if (migrated && !test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
        velorn::test::TempDir dir;
        if (migrated) {
            sqlite(dir / "index.db",
                   "CREATE TABLE files (ns INTEGER NOT NULL, rel TEXT NOT NULL, size INTEGER, mtime INTEGER, "
                   "hash TEXT, version_id INTEGER, node_id INTEGER, PRIMARY KEY(ns, rel));"
                   "CREATE TABLE pull_retry (node_id INTEGER PRIMARY KEY, ns INTEGER NOT NULL, rel TEXT NOT NULL, "
                   "kind TEXT NOT NULL, version_id INTEGER NOT NULL, size INTEGER, hash TEXT NOT NULL, "
                   "attempts INTEGER NOT NULL, due_ms INTEGER NOT NULL);");
        }
        auto db = std::move(IndexDb::open(dir.path()).value());
        const auto plans = db->lookup_plans();
        for (const auto& [name, search] : searches) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(plans.contains(name));
            const std::string& plan = plans.at(name);
            EXPECT_NE(plan.find(search), std::string::npos) << plan;
            for (const char* scan : {"SCAN files\n", "SCAN pull_retry\n"}) EXPECT_EQ(plan.find(scan), std::string::npos) << plan;
            // The scan's rows come in the key's order, not sorted after reading.
            if (name.starts_with("index_scan_rows")) {
                EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
            }
        }

        const std::int64_t now = 1000;
        struct Waiting {
            std::int64_t id, seq;
            int attempts;
            std::int64_t due;
            bool deleted;
            const char* copy;
        };
        for (const Waiting& w : std::vector<Waiting>{{1, 5, 2, now - 1, false, nullptr},
                                                     {2, 1, 1, now + 1, false, nullptr},
                                                     {3, 2, 1, now + 1, true, nullptr},
                                                     {4, 0, 0, now + 1, false, "a (copy).txt"},
                                                     {5, 2, 3, now, false, "b (copy).txt"},
                                                     {6, 7, 0, now, false, nullptr}}) {
            NodeChange c;
            c.id = w.id;
            c.device_id = 9;
            c.path = fmt::format("d/{}", w.id);
            c.kind = "file";
            c.seq = w.seq;
            c.is_deleted = w.deleted;
            if (!w.deleted) {
                c.version_id = 10 + w.id;
                c.hash = "h";
            }
            db->retry_put(PullRetry{c, w.attempts, w.due, w.copy ? std::optional<std::string>(w.copy) : std::nullopt});
        }
        EXPECT_EQ(waiting_ids(db->retry_due(now)), (std::vector<std::int64_t>{3, 5, 1, 6}));
        EXPECT_EQ(waiting_ids(db->retry_untried()), (std::vector<std::int64_t>{4, 6}));
        EXPECT_EQ(db->retry_first()->change.id, 4);
        EXPECT_EQ(db->retry_conflict_copies(),
                  (std::map<std::int64_t, std::string>{{4, "a (copy).txt"}, {5, "b (copy).txt"}}));
    }
}

// Any non-zero mark is a deletion, and a deletion waits for no due time.
TEST(IndexDb, AnyDeletionMarkIsDue) {
    if (!test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    velorn::test::TempDir dir;
    {
        auto db = std::move(IndexDb::open(dir.path()).value());
        NodeChange c;
        c.id = 3;
        c.device_id = 9;
        c.path = "d/gone";
        c.kind = "file";
        c.is_deleted = true;
        db->retry_put(PullRetry{c, 1, 5000, std::nullopt});
    }
    sqlite(dir / "index.db", "UPDATE pull_retry SET deleted=2 WHERE node_id=3;");
    auto db = std::move(IndexDb::open(dir.path()).value());
    const auto due = db->retry_due(1000);
    ASSERT_EQ(waiting_ids(due), (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(due[0].change.is_deleted);
}

TEST(IndexDb, RowsThatDoNotFitAreAbsent) {
    if (!test::have_tool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    velorn::test::TempDir dir;
    IndexDb::open(dir.path()).value().reset();
    sqlite(dir / "index.db",
           "INSERT INTO files (ns, rel, size, mtime, hash) VALUES (1, 'd/null-size', NULL, 1, 'h');"
           "INSERT INTO files (ns, rel, size, mtime, hash) VALUES (1, 'd/text-mtime', 1, 'x', 'h');"
           "INSERT INTO files (ns, rel, size, mtime, hash) VALUES (1, 'd/good', 1, 2, 'h');");
    auto db = std::move(IndexDb::open(dir.path()).value());
    EXPECT_FALSE(db->index_get(1, "d/null-size"));
    EXPECT_FALSE(db->index_get(1, "d/text-mtime"));
    EXPECT_EQ(rels(db->index_rows_under(1, "d")), (std::vector<std::string>{"d/good"}));
    EXPECT_EQ(rels(db->index_scan_rows(1, "d")), (std::vector<std::string>{"d/good"}));
    EXPECT_EQ(rels(db->index_scan_rows(1, "")), (std::vector<std::string>{"d/good"}));
}

// The rows a scan holds compactly give back what the index holds, field for field (an empty text and
// none told apart), the whole namespace for an empty or all-slash path, and no row for a path between
// or beyond theirs.
TEST(IndexDb, ScanRowsHoldEveryRowAsItIs) {
    velorn::test::TempDir dir;
    auto db = std::move(IndexDb::open(dir.path()).value());
    struct Case {
        const char* rel;
        FileRow row;
        std::optional<std::int64_t> node;
        std::optional<std::int64_t> committed;
    };
    const std::string many_blocks = std::string(64, 'a') + "," + std::string(64, 'b') + "," + std::string(64, 'c');
    const std::vector<Case> cases = {
        {"z/last.bin", FileRow{7, -5, "h7", 70, many_blocks}, 700, 7000},
        {"a/empty-blocks", FileRow{0, 0, "", 1, std::string()}, std::nullopt, std::nullopt},
        {"a/no-blocks", FileRow{1, 2, std::string(64, 'f'), std::nullopt, std::nullopt}, 9, std::nullopt},
        {"Ã©tÃ©/â¬.txt", FileRow{1LL << 40, 1'700'000'000'123, "h", 5, "x"}, 11, 12},
        {"a/b c", FileRow{3, 4, "h3", 6, "y"}, std::nullopt, 13},
        {"A", FileRow{8, 9, "h8", 10, std::nullopt}, 14, std::nullopt},
    };
    for (const Case& c : cases) {
        db->index_upsert(1, c.rel, c.row, c.node);
        if (c.committed) db->index_set_committed(1, c.rel, *c.committed);
    }
    db->index_upsert(2, "a/other-namespace", row(1, "h"), std::nullopt);
    std::vector<std::string> sorted;
    for (const Case& c : cases) sorted.emplace_back(c.rel);
    std::sort(sorted.begin(), sorted.end());
    for (const char* whole : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("path \"") + whole + "\"");
        const ScanRows scan = db->index_scan_rows(1, whole);
        ASSERT_EQ(rels(scan), sorted);
        for (std::size_t i = 0; i < scan.size(); ++i) {
            const auto stored = db->index_row(1, scan.rel(i));
            ASSERT_TRUE(stored);
            const RelRow held = scan.rel_row(i);
            EXPECT_EQ(held.rel, stored->rel);
            EXPECT_EQ(held.row, stored->row);
            EXPECT_EQ(scan.file_row(i), stored->row);
            EXPECT_EQ(held.node_id, stored->node_id);
            EXPECT_EQ(held.committed_seq, stored->committed_seq);
            EXPECT_EQ(scan.find(stored->rel), i);
            // A committed version of exactly this size and time, nothing else.
            const FileRow& r = stored->row;
            EXPECT_EQ(scan.committed_as(i, r.size, r.mtime), r.version_id.has_value());
            EXPECT_FALSE(scan.committed_as(i, r.size + 1, r.mtime));
            EXPECT_FALSE(scan.committed_as(i, r.size, r.mtime + 1));
        }
        for (const char* absent : {"", "0", "a", "a/", "a/b", "a/no-blocks/", "a/other-namespace", "zz", "ÿ"}) {
            EXPECT_FALSE(scan.find(absent)) << absent;
        }
    }
    EXPECT_TRUE(db->index_scan_rows(3, "").empty());
}

// Rows given out of order are sorted, the texts of each staying with it; dropping keeps the order.
TEST(ScanRows, SortsRowsAndDropsByPath) {
    ScanRows rows;
    for (const char* rel : {"b/2", "a", "b/1", "c", "a/x"}) {
        rows.add(rel, 1, 2, std::string("hash of ") + rel, 3, std::string("blocks of ") + rel, std::nullopt, std::nullopt);
    }
    rows.seal();
    EXPECT_EQ(rels(rows), (std::vector<std::string>{"a", "a/x", "b/1", "b/2", "c"}));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows.file_row(i).hash, "hash of " + std::string(rows.rel(i)));
        EXPECT_EQ(rows.file_row(i).blocks, "blocks of " + std::string(rows.rel(i)));
    }
    rows.drop_if([](std::string_view rel) { return rel.starts_with("b/") || rel == "a"; });
    EXPECT_EQ(rels(rows), (std::vector<std::string>{"a/x", "c"}));
    EXPECT_EQ(rows.find("c"), 1u);
    EXPECT_FALSE(rows.find("b/1"));
    EXPECT_EQ(rows.file_row(*rows.find("c")).hash, "hash of c");
}

// A file SQLite cannot read is kept beside as index.db.corrupt-N (an earlier one is not replaced) and a
// new, empty index takes its place.
TEST(IndexDb, UnreadableFileIsSetAsideAndANewOneMade) {
    velorn::test::TempDir dir;
    const stdfs::path file = dir / "index.db";
    auto text = [](const stdfs::path& f) { return test::read_text(f); };
    auto header_zeroed = [&](const stdfs::path& f) {
        std::string bytes = text(f);
        std::fill_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 100), '\0');
        test::write_text(f, bytes);
    };
    struct Case {
        const char* what;
        std::function<void(const stdfs::path&)> spoil;
    };
    const std::vector<Case> cases = {
        {"not a database at all", [](const stdfs::path& f) { test::write_text(f, std::string(8192, 'x')); }},
        {"header overwritten", header_zeroed},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        {
            auto db = IndexDb::open(dir.path());
            ASSERT_TRUE(db) << db.error().text();
            (*db)->index_upsert(1, "a.txt", row(1, "h"), 5);
        }
        cases[i].spoil(file);
        const std::string spoiled = text(file);
        auto db = IndexDb::open(dir.path());
        ASSERT_TRUE(db) << db.error().text();
        EXPECT_EQ((*db)->schema_version(), k_index_schema_version);
        EXPECT_FALSE((*db)->index_get(1, "a.txt"));
        const stdfs::path kept = dir / ("index.db.corrupt-" + std::to_string(i + 1));
        ASSERT_TRUE(stdfs::exists(kept));
        EXPECT_EQ(text(kept), spoiled);
    }
}

TEST(IndexDb, OpenFailsWithTheSystemsText) {
    velorn::test::TempDir dir;
    test::write_text(dir / "file", "x");
    auto db = IndexDb::open(dir / "file/sub");
    ASSERT_FALSE(db);
    EXPECT_FALSE(db.error().text().empty());
}

}  // namespace
}  // namespace velorn::core::sync
