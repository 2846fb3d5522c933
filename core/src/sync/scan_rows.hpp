#pragma once
// The index rows a scan compares one target's files with, read in one statement and held compactly:
// every text of every row in one buffer and the rest in one array sorted by path, so that thousands of
// rows cost no allocation each and a file's row is found by a binary search. A row is made whole
// (`RelRow`) only for the files that changed and the rows whose files are gone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/sync/index_db.hpp"

namespace velorn::core::sync {

class ScanRows {
public:
    // Adds a row; the rows may come in any order until `seal` sorts them by path.
    void add(std::string_view rel, std::int64_t size, std::int64_t mtime, std::string_view hash,
             std::optional<std::int64_t> version_id, std::optional<std::string_view> blocks,
             std::optional<std::int64_t> node_id, std::optional<std::int64_t> committed_seq);
    // Sorts the rows by path (byte order) unless they came sorted; `find` needs it.
    void seal();

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    std::string_view rel(std::size_t i) const;
    // Whether the row at `i` holds a committed version of a file of this size and time.
    bool committed_as(std::size_t i, std::int64_t size, std::int64_t mtime) const;
    FileRow file_row(std::size_t i) const;
    RelRow rel_row(std::size_t i) const;

    // The row at `rel`; none when there is none.
    std::optional<std::size_t> find(std::string_view rel) const;
    // Drops the rows whose path `drop` answers true for, the others keeping their order.
    template <typename Pred>
    void drop_if(Pred drop) {
        std::erase_if(m_rows, [&](const Row& r) { return drop(text(r.rel_at, r.rel_len)); });
    }

private:
    struct Row {
        std::size_t rel_at = 0;  // the rel, then the hash, then the blocks, one after the other in m_text
        std::uint32_t rel_len = 0;
        std::uint32_t hash_len = 0;
        std::uint32_t blocks_len = 0;
        bool has_blocks = false;
        std::int64_t size = 0;
        std::int64_t mtime = 0;
        std::optional<std::int64_t> version_id;
        std::optional<std::int64_t> node_id;
        std::optional<std::int64_t> committed_seq;
    };

    std::string_view text(std::size_t at, std::size_t len) const { return std::string_view(m_text).substr(at, len); }

    std::string m_text;
    std::vector<Row> m_rows;
};

}  // namespace velorn::core::sync
