#pragma once
// A folder's entries as the server lists them: every name in one buffer and a fixed-size row per
// entry, so a folder of many thousand entries is read, sorted and served in pages without a heap
// string per entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/link/chan/fs/records.hpp"

namespace velorn::core::link::chan::fs {

class FolderListing {
public:
    // Adds an entry at the end; `wire_name` is the name in its travelling form (fs_name_to_wire).
    void add(std::string_view wire_name, std::uint64_t size, std::uint64_t mtime, bool dir);

    // Folders before files; within each, by the names' Unicode lower-case forms compared byte by
    // byte; equal keys keep the order in which they were added.
    void sort();

    std::size_t size() const { return m_rows.size(); }
    bool empty() const { return m_rows.empty(); }
    std::string_view name(std::size_t i) const { return std::string_view(m_names).substr(m_rows[i].name_at, m_rows[i].name_len); }
    FsEntry entry(std::size_t i) const;

private:
    struct Row {
        std::size_t name_at = 0;
        std::uint32_t name_len = 0;
        bool dir = false;
        std::uint64_t size = 0;
        std::uint64_t mtime = 0;
    };
    std::string m_names;
    std::vector<Row> m_rows;
};

}  // namespace velorn::core::link::chan::fs
