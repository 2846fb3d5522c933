#include "core/src/sync/index_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/scan_rows.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};

constexpr const char* k_schema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS files (ns INTEGER NOT NULL, rel TEXT NOT NULL, "
    "size INTEGER, mtime INTEGER, hash TEXT, version_id INTEGER, node_id INTEGER, PRIMARY KEY(ns, rel)); "
    // The pull looks a node up for each change (moves, its own later commits): without this, a pass
    // over every row each time.
    "CREATE INDEX IF NOT EXISTS files_node ON files (ns, node_id); "
    "CREATE TABLE IF NOT EXISTS pull_retry (node_id INTEGER PRIMARY KEY, ns INTEGER NOT NULL, rel TEXT NOT NULL, "
    "kind TEXT NOT NULL, version_id INTEGER NOT NULL, size INTEGER, hash TEXT NOT NULL, attempts INTEGER NOT NULL, "
    "due_ms INTEGER NOT NULL); "
    // A folder's deletion drops the changes waiting below it: without this, a pass over every waiting
    // change for each folder deleted.
    "CREATE INDEX IF NOT EXISTS pull_retry_place ON pull_retry (ns, rel); "
    "CREATE TABLE IF NOT EXISTS mounts (ns INTEGER NOT NULL, rel TEXT NOT NULL, PRIMARY KEY(ns, rel));";
// Made once the migration has added the columns they cover. Each pass asks for the changes due and the
// deletions, those never tried, the conflict copies and the first change: without these, a pass over
// every waiting change for each.
constexpr const char* k_retry_indexes =
    "CREATE INDEX IF NOT EXISTS pull_retry_due ON pull_retry (deleted, due_ms); "
    "CREATE INDEX IF NOT EXISTS pull_retry_untried ON pull_retry (attempts, seq); "
    "CREATE INDEX IF NOT EXISTS pull_retry_order ON pull_retry (seq); "
    "CREATE INDEX IF NOT EXISTS pull_retry_copies ON pull_retry (conflict_copy) WHERE conflict_copy IS NOT NULL;";

constexpr const char* k_get = "SELECT size, mtime, hash, version_id, blocks FROM files WHERE ns=?1 AND rel=?2";
constexpr const char* k_upsert =
    "INSERT INTO files (ns, rel, size, mtime, hash, version_id, node_id, blocks) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) "
    "ON CONFLICT(ns, rel) DO UPDATE SET size=excluded.size, mtime=excluded.mtime, hash=excluded.hash, "
    "version_id=COALESCE(excluded.version_id, files.version_id), node_id=COALESCE(excluded.node_id, files.node_id), "
    "blocks=COALESCE(excluded.blocks, files.blocks)";
constexpr const char* k_row =
    "SELECT rel, size, mtime, hash, version_id, blocks, node_id, committed_seq FROM files WHERE ns=?1 AND rel=?2";
constexpr const char* k_delete = "DELETE FROM files WHERE ns=?1 AND rel=?2";
constexpr const char* k_set_committed = "UPDATE files SET committed_seq=?3 WHERE ns=?1 AND rel=?2";
constexpr const char* k_forget_commits_after = "UPDATE files SET committed_seq=NULL WHERE committed_seq>?1";
constexpr const char* k_find_by_node =
    "SELECT rel, size, mtime, hash, version_id, blocks, node_id, committed_seq FROM files WHERE ns=?1 AND node_id=?2";
// The prefix test is a byte range: rel >= "P/" AND rel < "P0" ('0' follows '/'), exact and case-sensitive.
// The path itself lies in one range with it, from the lesser of the two (?5) to "P0", which the
// primary key is searched by.
#define VELORN_AT_OR_UNDER "ns=?1 AND rel>=?5 AND rel<?4 AND (rel=?2 OR rel>=?3)"
constexpr const char* k_rows_under =
    "SELECT rel, size, mtime, hash, version_id, blocks, node_id, committed_seq FROM files WHERE " VELORN_AT_OR_UNDER;
constexpr const char* k_rels = "SELECT rel FROM files WHERE ns=?1";
// The rows of a scan, in the primary key's order (no sort).
constexpr const char* k_scan_rows =
    "SELECT rel, size, mtime, hash, version_id, blocks, node_id, committed_seq FROM files WHERE ns=?1 ORDER BY rel";
constexpr const char* k_scan_rows_under =
    "SELECT rel, size, mtime, hash, version_id, blocks, node_id, committed_seq FROM files WHERE " VELORN_AT_OR_UNDER
    " ORDER BY rel";
constexpr const char* k_knows = "SELECT 1 FROM files WHERE ns=?1 LIMIT 1";
constexpr const char* k_knows_under = "SELECT 1 FROM files WHERE " VELORN_AT_OR_UNDER " LIMIT 1";
constexpr const char* k_count_under = "SELECT COUNT(*) FROM files WHERE " VELORN_AT_OR_UNDER;
constexpr const char* k_count = "SELECT COUNT(*) FROM files WHERE ns=?1";
constexpr const char* k_mount_rels = "SELECT rel FROM mounts WHERE ns=?1";
constexpr const char* k_mount_put = "INSERT OR IGNORE INTO mounts (ns, rel) VALUES (?1, ?2)";
constexpr const char* k_mount_drop = "DELETE FROM mounts WHERE ns=?1 AND rel=?2";
constexpr const char* k_rows =
    "SELECT rel, size, mtime, hash, version_id, blocks, node_id, committed_seq FROM files WHERE ns=?1";
// A deletion waits with version 0 and an empty hash. Tried again in the order of the feed.
constexpr const char* k_retry_put =
    "INSERT OR REPLACE INTO pull_retry (node_id, ns, rel, kind, version_id, size, hash, attempts, due_ms, deleted, seq, "
    "conflict_copy) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)";
constexpr const char* k_retry_drop = "DELETE FROM pull_retry WHERE node_id=?1";
#define VELORN_RETRY_COLUMNS \
    "SELECT node_id, ns, rel, kind, version_id, size, hash, attempts, due_ms, deleted, seq, conflict_copy FROM pull_retry "
constexpr const char* k_retry_list = VELORN_RETRY_COLUMNS "ORDER BY seq, node_id";
// Any non-zero `deleted` is a deletion, as the reader takes it. Every side of the OR is a range of one
// index; `+seq` keeps the planner from walking the order index over every row instead.
constexpr const char* k_retry_due =
    VELORN_RETRY_COLUMNS "WHERE deleted<0 OR deleted>0 OR (deleted=0 AND due_ms<=?1) ORDER BY +seq, node_id";
constexpr const char* k_retry_untried = VELORN_RETRY_COLUMNS "WHERE attempts=0 ORDER BY seq, node_id";
constexpr const char* k_retry_first = VELORN_RETRY_COLUMNS "ORDER BY seq, node_id LIMIT 1";
#undef VELORN_RETRY_COLUMNS
constexpr const char* k_retry_ids_under = "SELECT node_id FROM pull_retry WHERE " VELORN_AT_OR_UNDER " AND seq<?6";
#undef VELORN_AT_OR_UNDER
constexpr const char* k_retry_ids = "SELECT node_id FROM pull_retry";
constexpr const char* k_retry_copies = "SELECT node_id, conflict_copy FROM pull_retry WHERE conflict_copy IS NOT NULL";
constexpr const char* k_retry_has = "SELECT 1 FROM pull_retry WHERE node_id=?1";

std::string text_column(sqlite3_stmt* s, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

bool is_int_or_null(sqlite3_stmt* s, int col) {
    const int t = sqlite3_column_type(s, col);
    return t == SQLITE_INTEGER || t == SQLITE_NULL;
}

std::optional<std::int64_t> opt_int(sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, col);
}

// Reads size, mtime, hash, version_id, blocks from column `first` on; none when a value does not fit.
std::optional<FileRow> read_row(sqlite3_stmt* s, int first) {
    if (sqlite3_column_type(s, first) != SQLITE_INTEGER || sqlite3_column_type(s, first + 1) != SQLITE_INTEGER ||
        sqlite3_column_type(s, first + 2) != SQLITE_TEXT || !is_int_or_null(s, first + 3)) {
        return std::nullopt;
    }
    const int blocks_type = sqlite3_column_type(s, first + 4);
    if (blocks_type != SQLITE_TEXT && blocks_type != SQLITE_NULL) return std::nullopt;
    FileRow row;
    row.size = sqlite3_column_int64(s, first);
    row.mtime = sqlite3_column_int64(s, first + 1);
    row.hash = text_column(s, first + 2);
    row.version_id = opt_int(s, first + 3);
    if (blocks_type == SQLITE_TEXT) row.blocks = text_column(s, first + 4);
    return row;
}

std::optional<RelRow> read_rel_row(sqlite3_stmt* s) {
    if (sqlite3_column_type(s, 0) != SQLITE_TEXT || !is_int_or_null(s, 6)) return std::nullopt;
    auto row = read_row(s, 1);
    if (!row) return std::nullopt;
    const std::optional<std::int64_t> committed =
        sqlite3_column_type(s, 7) == SQLITE_INTEGER ? opt_int(s, 7) : std::nullopt;
    return RelRow{text_column(s, 0), std::move(*row), opt_int(s, 6), committed};
}

void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_opt_int(sqlite3_stmt* s, int index, std::optional<std::int64_t> v) {
    if (v) {
        sqlite3_bind_int64(s, index, *v);
    } else {
        sqlite3_bind_null(s, index);
    }
}

// Resets a cached statement when the caller is done with it.
struct StmtScope {
    sqlite3_stmt* s;
    ~StmtScope() {
        if (s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

bool has_column(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("PRAGMA table_info(") + table + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
    bool found = false;
    while (sqlite3_step(s) == SQLITE_ROW) {
        if (text_column(s, 1) == column) found = true;
    }
    sqlite3_finalize(s);
    return found;
}

int user_version(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        v = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return v;
}

bool add_column(sqlite3* db, const char* table, const char* column, const char* type) {
    if (has_column(db, table, column)) return true;
    const std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + type + ";";
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Version 0 files lack `blocks`; the column is added with NULL in every row. Version 1 files keep no
// deletions for another try (`deleted`) and no feed order (`seq`); version 2 files know no commit of
// their rows (`committed_seq`, NULL in every row); version 3 files no conflict copy of a change that
// waits (`conflict_copy`, NULL). Two connections opening at once
// serialise on the write lock; the second finds the work done.
void migrate(sqlite3* db) {
    if (user_version(db) >= k_index_schema_version) return;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
    bool ok = true;
    if (user_version(db) < 1) {
        ok = add_column(db, "files", "blocks", "TEXT");
        if (ok) ok = sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok && user_version(db) < 2) {
        ok = add_column(db, "pull_retry", "deleted", "INTEGER NOT NULL DEFAULT 0") &&
             add_column(db, "pull_retry", "seq", "INTEGER NOT NULL DEFAULT 0");
        if (ok) ok = sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok && user_version(db) < 3) {
        ok = add_column(db, "files", "committed_seq", "INTEGER");
        if (ok) ok = sqlite3_exec(db, "PRAGMA user_version=3", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok && user_version(db) < 4) {
        ok = add_column(db, "pull_retry", "conflict_copy", "TEXT");
        if (ok) ok = sqlite3_exec(db, "PRAGMA user_version=4", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) k_log.warn("sync: index.db şeması güncellenemedi: {}", sqlite3_errmsg(db));
    sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
}

inline constexpr const char* k_corrupt_code = "corrupt";

// Opens `file` and brings it to the current schema. A file SQLite cannot read as a database fails with
// the code "corrupt".
Result<sqlite3*> open_file(const std::string& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        Error e = Error::message(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return fail(std::move(e));
    }
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    if (const int erc = sqlite3_exec(db, k_schema, nullptr, nullptr, &err); erc != SQLITE_OK) {
        Error e = Error::message(err ? err : sqlite3_errmsg(db));
        if ((erc & 0xff) == SQLITE_NOTADB || (erc & 0xff) == SQLITE_CORRUPT) e.code = k_corrupt_code;
        sqlite3_free(err);
        sqlite3_close(db);
        return fail(std::move(e));
    }
    migrate(db);
    // An older file whose migration failed lacks a column: it reads as before, without these.
    if (sqlite3_exec(db, k_retry_indexes, nullptr, nullptr, nullptr) != SQLITE_OK)
        k_log.warn("sync: index.db dizinleri kurulamadı: {}", sqlite3_errmsg(db));
    return db;
}

// Moves an unreadable index aside with its journal files, so that a new one can be built; the passes
// then learn the files again (a file the index does not know is never deleted anywhere).
Result<> set_aside_corrupt(const std::filesystem::path& folder, const Error& why) {
    const std::filesystem::path file = folder / k_index_file;
    const std::filesystem::path moved = VL_TRY(fs::move_aside_corrupt(file));
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path side = file;
        side += suffix;
        std::filesystem::path side_moved = moved;
        side_moved += suffix;
        std::error_code ec;
        if (std::filesystem::exists(side, ec)) std::filesystem::rename(side, side_moved, ec);
    }
    k_log.warn("sync: index.db okunamıyor ({}); {} olarak saklandı, dizin yeniden kuruluyor", why.text(), moved.string());
    return {};
}

}  // namespace

Result<std::unique_ptr<IndexDb>> IndexDb::open(const std::filesystem::path& folder) {
    if (folder.empty()) return fail("not_ready", "no sync folder");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::message(ec.message()));
    const std::string file = (folder / k_index_file).string();
    auto db = open_file(file);
    if (!db && db.error().code == k_corrupt_code) {
        // One connection sets the file aside; one that comes later finds the new file.
        static std::mutex rebuild;
        std::lock_guard lock(rebuild);
        db = open_file(file);
        if (!db && db.error().code == k_corrupt_code) {
            VL_TRY(set_aside_corrupt(folder, db.error()));
            db = open_file(file);
        }
    }
    if (!db) return fail(std::move(db).error());
    return std::unique_ptr<IndexDb>(new IndexDb(*db));
}

void IndexDb::begin_writes() {
    if (!m_in_writes) m_in_writes = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void IndexDb::end_writes() {
    if (!m_in_writes) return;
    m_in_writes = false;
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

IndexDb::~IndexDb() {
    end_writes();
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

sqlite3_stmt* IndexDb::prepare(const char* sql) {
    for (auto& [known, stmt] : m_statements) {
        if (known == sql) return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    m_statements.emplace_back(sql, stmt);
    return stmt;
}

int IndexDb::schema_version() { return user_version(m_db); }

std::map<std::string, std::string> IndexDb::lookup_plans() {
    static constexpr std::pair<const char*, const char*> k_lookups[] = {
        {"index_rows_under", k_rows_under},  {"index_knows_under", k_knows_under},
        {"index_count_under", k_count_under}, {"retry_due", k_retry_due},
        {"retry_untried", k_retry_untried},  {"retry_ids_under", k_retry_ids_under},
        {"retry_first", k_retry_first},      {"retry_conflict_copies", k_retry_copies},
        {"index_scan_rows", k_scan_rows},    {"index_scan_rows_under", k_scan_rows_under},
    };
    std::map<std::string, std::string> out;
    for (const auto& [name, sql] : k_lookups) {
        sqlite3_stmt* s = nullptr;
        const std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
        if (sqlite3_prepare_v2(m_db, explain.c_str(), -1, &s, nullptr) != SQLITE_OK) continue;
        std::string& plan = out[name];
        while (sqlite3_step(s) == SQLITE_ROW) plan += text_column(s, 3) + "\n";
        sqlite3_finalize(s);
    }
    return out;
}

std::optional<FileRow> IndexDb::index_get(std::int64_t ns, std::string_view rel) {
    StmtScope s{prepare(k_get)};
    if (!s.s) return std::nullopt;
    sqlite3_bind_int64(s.s, 1, ns);
    bind_text(s.s, 2, rel);
    if (sqlite3_step(s.s) != SQLITE_ROW) return std::nullopt;
    return read_row(s.s, 0);
}

std::optional<RelRow> IndexDb::index_row(std::int64_t ns, std::string_view rel) {
    StmtScope s{prepare(k_row)};
    if (!s.s) return std::nullopt;
    sqlite3_bind_int64(s.s, 1, ns);
    bind_text(s.s, 2, rel);
    if (sqlite3_step(s.s) != SQLITE_ROW) return std::nullopt;
    return read_rel_row(s.s);
}

void IndexDb::index_upsert(std::int64_t ns, std::string_view rel, const FileRow& row,
                           std::optional<std::int64_t> node_id) {
    StmtScope s{prepare(k_upsert)};
    if (!s.s) return;
    sqlite3_bind_int64(s.s, 1, ns);
    bind_text(s.s, 2, rel);
    sqlite3_bind_int64(s.s, 3, row.size);
    sqlite3_bind_int64(s.s, 4, row.mtime);
    bind_text(s.s, 5, row.hash);
    bind_opt_int(s.s, 6, row.version_id);
    bind_opt_int(s.s, 7, node_id);
    if (row.blocks) {
        bind_text(s.s, 8, *row.blocks);
    } else {
        sqlite3_bind_null(s.s, 8);
    }
    sqlite3_step(s.s);
}

void IndexDb::index_delete(std::int64_t ns, std::string_view rel) { (void)write_ns_rel(k_delete, ns, rel); }

void IndexDb::index_set_committed(std::int64_t ns, std::string_view rel, std::int64_t seq) {
    StmtScope s{prepare(k_set_committed)};
    if (!s.s) return;
    sqlite3_bind_int64(s.s, 1, ns);
    bind_text(s.s, 2, rel);
    sqlite3_bind_int64(s.s, 3, seq);
    sqlite3_step(s.s);
}

void IndexDb::index_forget_commits_after(std::int64_t seq) {
    StmtScope s{prepare(k_forget_commits_after)};
    if (!s.s) return;
    sqlite3_bind_int64(s.s, 1, seq);
    sqlite3_step(s.s);
}

std::optional<RelRow> IndexDb::index_find_by_node(std::int64_t ns, std::int64_t node_id) {
    StmtScope s{prepare(k_find_by_node)};
    if (!s.s) return std::nullopt;
    sqlite3_bind_int64(s.s, 1, ns);
    sqlite3_bind_int64(s.s, 2, node_id);
    if (sqlite3_step(s.s) != SQLITE_ROW) return std::nullopt;
    return read_rel_row(s.s);
}

namespace {
// Binds a namespace, a path, the range of the paths below it ("path/" up to "path0", '0' being the
// byte after '/') and the start of the range that holds both to the five parameters of a statement on
// the rows at or under the path.
void bind_at_or_under(sqlite3_stmt* s, std::int64_t ns, std::string_view path) {
    std::string_view base = path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string below = std::string(base) + "/";
    sqlite3_bind_int64(s, 1, ns);
    bind_text(s, 2, path);
    bind_text(s, 3, below);
    bind_text(s, 4, std::string(base) + "0");
    bind_text(s, 5, std::min<std::string_view>(path, below));
}
}  // namespace

std::vector<RelRow> IndexDb::index_rows_under(std::int64_t ns, std::string_view path) {
    std::vector<RelRow> out;
    StmtScope s{prepare(k_rows_under)};
    if (!s.s) return out;
    bind_at_or_under(s.s, ns, path);
    for (;;) {
        const int rc = sqlite3_step(s.s);
        if (rc != SQLITE_ROW) break;
        if (auto row = read_rel_row(s.s)) out.push_back(std::move(*row));
    }
    return out;
}

bool IndexDb::index_knows(std::int64_t ns) {
    StmtScope s{prepare(k_knows)};
    if (!s.s) return false;
    sqlite3_bind_int64(s.s, 1, ns);
    return sqlite3_step(s.s) == SQLITE_ROW;
}

bool IndexDb::index_knows_under(std::int64_t ns, std::string_view path) {
    StmtScope s{prepare(k_knows_under)};
    if (!s.s) return false;
    bind_at_or_under(s.s, ns, path);
    return sqlite3_step(s.s) == SQLITE_ROW;
}

std::size_t IndexDb::index_count_under(std::int64_t ns, std::string_view path) {
    const bool whole = path.find_first_not_of('/') == std::string_view::npos;
    StmtScope s{prepare(whole ? k_count : k_count_under)};
    if (!s.s) return 0;
    if (whole) {
        sqlite3_bind_int64(s.s, 1, ns);
    } else {
        bind_at_or_under(s.s, ns, path);
    }
    if (sqlite3_step(s.s) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(sqlite3_column_int64(s.s, 0));
}

std::vector<RelRow> IndexDb::index_rows(std::int64_t ns) {
    std::vector<RelRow> out;
    StmtScope s{prepare(k_rows)};
    if (!s.s) return out;
    sqlite3_bind_int64(s.s, 1, ns);
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        if (auto row = read_rel_row(s.s)) out.push_back(std::move(*row));
    }
    return out;
}

ScanRows IndexDb::index_scan_rows(std::int64_t ns, std::string_view path) {
    ScanRows out;
    const bool whole = path.find_first_not_of('/') == std::string_view::npos;
    StmtScope s{prepare(whole ? k_scan_rows : k_scan_rows_under)};
    if (!s.s) return out;
    if (whole) {
        sqlite3_bind_int64(s.s, 1, ns);
    } else {
        bind_at_or_under(s.s, ns, path);
    }
    const auto text = [&](int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.s, col));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s.s, col))) : std::string_view();
    };
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        // The rows `read_rel_row` leaves out are left out here, without copying any text first.
        if (sqlite3_column_type(s.s, 0) != SQLITE_TEXT || !is_int_or_null(s.s, 6)) continue;
        if (sqlite3_column_type(s.s, 1) != SQLITE_INTEGER || sqlite3_column_type(s.s, 2) != SQLITE_INTEGER ||
            sqlite3_column_type(s.s, 3) != SQLITE_TEXT || !is_int_or_null(s.s, 4)) {
            continue;
        }
        const int blocks_type = sqlite3_column_type(s.s, 5);
        if (blocks_type != SQLITE_TEXT && blocks_type != SQLITE_NULL) continue;
        const std::optional<std::int64_t> committed =
            sqlite3_column_type(s.s, 7) == SQLITE_INTEGER ? opt_int(s.s, 7) : std::nullopt;
        out.add(text(0), sqlite3_column_int64(s.s, 1), sqlite3_column_int64(s.s, 2), text(3), opt_int(s.s, 4),
                blocks_type == SQLITE_TEXT ? std::optional<std::string_view>(text(5)) : std::nullopt, opt_int(s.s, 6),
                committed);
    }
    out.seal();
    return out;
}

std::vector<std::string> IndexDb::rels_of(const char* sql, std::int64_t ns) {
    std::vector<std::string> out;
    StmtScope s{prepare(sql)};
    if (!s.s) return out;
    sqlite3_bind_int64(s.s, 1, ns);
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        if (sqlite3_column_type(s.s, 0) == SQLITE_TEXT) out.push_back(text_column(s.s, 0));
    }
    return out;
}

bool IndexDb::write_ns_rel(const char* sql, std::int64_t ns, std::string_view rel) {
    StmtScope s{prepare(sql)};
    if (!s.s) return false;
    sqlite3_bind_int64(s.s, 1, ns);
    bind_text(s.s, 2, rel);
    return sqlite3_step(s.s) == SQLITE_DONE;
}

std::vector<std::string> IndexDb::index_rels(std::int64_t ns) { return rels_of(k_rels, ns); }
std::vector<std::string> IndexDb::mount_rels(std::int64_t ns) { return rels_of(k_mount_rels, ns); }
bool IndexDb::mount_put(std::int64_t ns, std::string_view rel) { return write_ns_rel(k_mount_put, ns, rel); }
bool IndexDb::mount_drop(std::int64_t ns, std::string_view rel) { return write_ns_rel(k_mount_drop, ns, rel); }

void IndexDb::retry_put(const PullRetry& r) {
    StmtScope s{prepare(k_retry_put)};
    const bool deleted = r.change.is_deleted;
    if (!s.s || (!deleted && (!r.change.version_id || !r.change.hash))) return;
    sqlite3_bind_int64(s.s, 1, r.change.id);
    sqlite3_bind_int64(s.s, 2, r.change.device_id);
    bind_text(s.s, 3, r.change.path);
    bind_text(s.s, 4, r.change.kind);
    sqlite3_bind_int64(s.s, 5, deleted ? 0 : *r.change.version_id);
    bind_opt_int(s.s, 6, deleted ? std::nullopt : r.change.size);
    bind_text(s.s, 7, deleted ? std::string_view("") : std::string_view(*r.change.hash));
    sqlite3_bind_int(s.s, 8, r.attempts);
    sqlite3_bind_int64(s.s, 9, r.due_ms);
    sqlite3_bind_int(s.s, 10, deleted ? 1 : 0);
    sqlite3_bind_int64(s.s, 11, r.change.seq);
    if (r.conflict_copy) bind_text(s.s, 12, *r.conflict_copy);
    sqlite3_step(s.s);
}

void IndexDb::retry_drop(std::int64_t node_id) {
    StmtScope s{prepare(k_retry_drop)};
    if (!s.s) return;
    sqlite3_bind_int64(s.s, 1, node_id);
    sqlite3_step(s.s);
}

std::size_t IndexDb::retry_count() {
    StmtScope s{prepare("SELECT COUNT(*) FROM pull_retry")};
    if (!s.s || sqlite3_step(s.s) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(sqlite3_column_int64(s.s, 0));
}

std::vector<PullRetry> IndexDb::retry_list() { return retry_rows(k_retry_list, std::nullopt); }
std::vector<PullRetry> IndexDb::retry_due(std::int64_t now_ms) { return retry_rows(k_retry_due, now_ms); }
std::vector<PullRetry> IndexDb::retry_untried() { return retry_rows(k_retry_untried, std::nullopt); }

std::optional<PullRetry> IndexDb::retry_first() {
    std::vector<PullRetry> first = retry_rows(k_retry_first, std::nullopt);
    if (first.empty()) return std::nullopt;
    return std::move(first.front());
}

std::vector<std::int64_t> IndexDb::retry_ids_under(std::int64_t ns, std::string_view path, std::int64_t seq) {
    std::vector<std::int64_t> out;
    StmtScope s{prepare(k_retry_ids_under)};
    if (!s.s) return out;
    bind_at_or_under(s.s, ns, path);
    sqlite3_bind_int64(s.s, 6, seq);
    while (sqlite3_step(s.s) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s.s, 0));
    return out;
}

std::set<std::int64_t> IndexDb::retry_ids() {
    std::set<std::int64_t> out;
    StmtScope s{prepare(k_retry_ids)};
    if (!s.s) return out;
    while (sqlite3_step(s.s) == SQLITE_ROW) out.insert(sqlite3_column_int64(s.s, 0));
    return out;
}

std::map<std::int64_t, std::string> IndexDb::retry_conflict_copies() {
    std::map<std::int64_t, std::string> out;
    StmtScope s{prepare(k_retry_copies)};
    if (!s.s) return out;
    while (sqlite3_step(s.s) == SQLITE_ROW) out.emplace(sqlite3_column_int64(s.s, 0), text_column(s.s, 1));
    return out;
}

bool IndexDb::retry_has(std::int64_t node_id) {
    StmtScope s{prepare(k_retry_has)};
    if (!s.s) return false;
    sqlite3_bind_int64(s.s, 1, node_id);
    return sqlite3_step(s.s) == SQLITE_ROW;
}

std::vector<PullRetry> IndexDb::retry_rows(const char* sql, std::optional<std::int64_t> bound) {
    std::vector<PullRetry> out;
    StmtScope s{prepare(sql)};
    if (!s.s) return out;
    if (bound) sqlite3_bind_int64(s.s, 1, *bound);
    while (sqlite3_step(s.s) == SQLITE_ROW) {
        PullRetry r;
        r.change.id = sqlite3_column_int64(s.s, 0);
        r.change.device_id = sqlite3_column_int64(s.s, 1);
        r.change.path = text_column(s.s, 2);
        r.change.kind = text_column(s.s, 3);
        r.change.is_deleted = sqlite3_column_int(s.s, 9) != 0;
        if (!r.change.is_deleted) {
            r.change.version_id = sqlite3_column_int64(s.s, 4);
            r.change.size = opt_int(s.s, 5);
            r.change.hash = text_column(s.s, 6);
        }
        r.attempts = sqlite3_column_int(s.s, 7);
        r.due_ms = sqlite3_column_int64(s.s, 8);
        r.change.seq = sqlite3_column_int64(s.s, 10);
        if (sqlite3_column_type(s.s, 11) == SQLITE_TEXT) r.conflict_copy = text_column(s.s, 11);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velorn::core::sync
