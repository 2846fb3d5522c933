#pragma once
// The index `index.db`: for every synced path (namespace `ns` = the owning device's id, `rel` = the
// path in that device's tree) the state this computer last agreed with the service. One connection per
// task, used by one thread at a time; writes are single statements whose failures are dropped. Beside
// it, the versions the pull will try again (`pull_retry`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/records.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velorn::core::sync {

class ScanRows;

inline constexpr const char* k_index_file = "index.db";
// 1: the `blocks` column. 2: `pull_retry` keeps deletions and the feed order. 3: `committed_seq`.
// 4: `pull_retry.conflict_copy`.
inline constexpr int k_index_schema_version = 4;

struct FileRow {
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // milliseconds since the Unix epoch
    std::string hash;
    std::optional<std::int64_t> version_id;
    std::optional<std::string> blocks;  // block digests joined with ","

    bool operator==(const FileRow&) const = default;
};

struct RelRow {
    std::string rel;
    FileRow row;
    std::optional<std::int64_t> node_id;
    // The feed's `seq` after this device committed the row's content; none for rows it did not commit.
    std::optional<std::int64_t> committed_seq;
};

// A change the pull could not apply now (a file version whose download did not match its hash, a change
// in a root that is away): the pull goes on past it and tries it again later, until it is applied or a
// newer change of its node replaces it or a later deletion of its folder takes it.
struct PullRetry {
    NodeChange change;  // id, device_id, path, kind, is_deleted, seq; version_id, size, hash unless deleted
    int attempts = 0;
    std::int64_t due_ms = 0;  // wall clock, milliseconds since the Unix epoch
    // The name of the conflict copy an earlier try made beside the file, given again by the next try.
    std::optional<std::string> conflict_copy;
};

class IndexDb {
public:
    // Creates the folder and the file when missing, brings an older file to the current schema.
    // Error texts are SQLite's or the file system's own.
    static Result<std::unique_ptr<IndexDb>> open(const std::filesystem::path& folder);

    IndexDb(const IndexDb&) = delete;
    IndexDb& operator=(const IndexDb&) = delete;
    ~IndexDb();

    // None for no row, an unreadable row (a NULL size, say) or any failure.
    std::optional<FileRow> index_get(std::int64_t ns, std::string_view rel);
    // The row at `rel` with the node it belongs to; none as for `index_get`.
    std::optional<RelRow> index_row(std::int64_t ns, std::string_view rel);
    // Overwrites size, mtime and hash; keeps the stored version id, node id and blocks where the new
    // value is none.
    void index_upsert(std::int64_t ns, std::string_view rel, const FileRow& row, std::optional<std::int64_t> node_id);
    void index_delete(std::int64_t ns, std::string_view rel);
    // Notes that this device's commit of the row at `rel` left the feed at `seq`.
    void index_set_committed(std::int64_t ns, std::string_view rel, std::int64_t seq);
    // Forgets the commits noted past `seq` (a feed that went back will not reach them in its own order).
    void index_forget_commits_after(std::int64_t seq);
    std::optional<RelRow> index_find_by_node(std::int64_t ns, std::int64_t node_id);
    // The row at `path` and every row below it ("path/..."), matched exactly and case-sensitively; a
    // trailing "/" in `path` matches only the rows below. Unreadable rows are left out.
    std::vector<RelRow> index_rows_under(std::int64_t ns, std::string_view path);
    // Every readable row of a namespace, in one query.
    std::vector<RelRow> index_rows(std::int64_t ns);
    // The readable rows a scan compares with (scan_rows.hpp), in one query in the order of the paths:
    // those at or under `path` as for `index_rows_under`, every row of the namespace for a `path` that is
    // empty or only slashes.
    ScanRows index_scan_rows(std::int64_t ns, std::string_view path);
    // Every rel of a namespace.
    std::vector<std::string> index_rels(std::int64_t ns);
    // Whether the namespace has a row (at or below `path`, matched as for `index_rows_under`); one row
    // looked up, not all of them read. False on any failure.
    bool index_knows(std::int64_t ns);
    bool index_knows_under(std::int64_t ns, std::string_view path);
    // How many rows the namespace has at or below `path` (all of them for an empty one), counted by the
    // database. 0 on any failure.
    std::size_t index_count_under(std::int64_t ns, std::string_view path);

    // The changes waiting for another try (table `pull_retry`, one row per node), in feed order.
    void retry_put(const PullRetry& r);
    void retry_drop(std::int64_t node_id);
    std::vector<PullRetry> retry_list();
    std::size_t retry_count();
    // Parts of that table, read by the database (a pass with many changes waiting reads only what it
    // needs), in feed order: the changes due at `now_ms` and every deletion (tried as soon as its root
    // is back); those never tried yet (`attempts` 0); the node ids of a namespace's changes at or below
    // `path` (as for `index_rows_under`) that came before `seq`; the first change.
    std::vector<PullRetry> retry_due(std::int64_t now_ms);
    std::vector<PullRetry> retry_untried();
    std::vector<std::int64_t> retry_ids_under(std::int64_t ns, std::string_view path, std::int64_t seq);
    std::optional<PullRetry> retry_first();
    // Every node id waiting, the conflict copies the waiting changes made (node id -> name), whether
    // one node waits.
    std::set<std::int64_t> retry_ids();
    std::map<std::int64_t, std::string> retry_conflict_copies();
    bool retry_has(std::int64_t node_id);

    // Folders of a namespace where a scan saw another file system mounted (table `mounts`): while one
    // is not mounted, what the index knows below it is away, not deleted.
    // The writes answer whether they reached the file.
    std::vector<std::string> mount_rels(std::int64_t ns);
    bool mount_put(std::int64_t ns, std::string_view rel);
    bool mount_drop(std::int64_t ns, std::string_view rel);

    int schema_version();
    // The plan SQLite makes for each lookup a pass repeats (the name of the method -> the steps of
    // EXPLAIN QUERY PLAN, one a line): which index each one searches.
    std::map<std::string, std::string> lookup_plans();

    // The writes between these two calls go to disk as one transaction instead of one each. When the
    // transaction cannot begin, every write stays its own; a failed end drops the writes like a failed
    // single write.
    void begin_writes();
    void end_writes();

private:
    explicit IndexDb(sqlite3* db) : m_db(db) {}
    sqlite3_stmt* prepare(const char* sql);
    // The rels a one-column query of a namespace (?1) gives; a write bound to (?1 ns, ?2 rel).
    std::vector<std::string> rels_of(const char* sql, std::int64_t ns);
    bool write_ns_rel(const char* sql, std::int64_t ns, std::string_view rel);
    // The rows of a query of `pull_retry`'s columns, `bound` bound to ?1 when given.
    std::vector<PullRetry> retry_rows(const char* sql, std::optional<std::int64_t> bound);

    sqlite3* m_db = nullptr;
    bool m_in_writes = false;
    std::vector<std::pair<const char*, sqlite3_stmt*>> m_statements;  // prepared once per connection
};

}  // namespace velorn::core::sync
