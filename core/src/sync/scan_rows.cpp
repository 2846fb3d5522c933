#include "core/src/sync/scan_rows.hpp"

#include <algorithm>

namespace velorn::core::sync {

void ScanRows::add(std::string_view rel, std::int64_t size, std::int64_t mtime, std::string_view hash,
                   std::optional<std::int64_t> version_id, std::optional<std::string_view> blocks,
                   std::optional<std::int64_t> node_id, std::optional<std::int64_t> committed_seq) {
    Row r;
    r.rel_at = m_text.size();
    r.rel_len = static_cast<std::uint32_t>(rel.size());
    r.hash_len = static_cast<std::uint32_t>(hash.size());
    r.has_blocks = blocks.has_value();
    r.blocks_len = blocks ? static_cast<std::uint32_t>(blocks->size()) : 0;
    r.size = size;
    r.mtime = mtime;
    r.version_id = version_id;
    r.node_id = node_id;
    r.committed_seq = committed_seq;
    m_text.append(rel).append(hash);
    if (blocks) m_text.append(*blocks);
    m_rows.push_back(r);
}

void ScanRows::seal() {
    const auto by_rel = [&](const Row& a, const Row& b) { return text(a.rel_at, a.rel_len) < text(b.rel_at, b.rel_len); };
    if (!std::is_sorted(m_rows.begin(), m_rows.end(), by_rel)) std::sort(m_rows.begin(), m_rows.end(), by_rel);
}

std::string_view ScanRows::rel(std::size_t i) const { return text(m_rows[i].rel_at, m_rows[i].rel_len); }

bool ScanRows::committed_as(std::size_t i, std::int64_t size, std::int64_t mtime) const {
    const Row& r = m_rows[i];
    return r.version_id && r.size == size && r.mtime == mtime;
}

FileRow ScanRows::file_row(std::size_t i) const {
    const Row& r = m_rows[i];
    const std::size_t hash_at = r.rel_at + r.rel_len;
    FileRow row{r.size, r.mtime, std::string(text(hash_at, r.hash_len)), r.version_id, std::nullopt};
    if (r.has_blocks) row.blocks = std::string(text(hash_at + r.hash_len, r.blocks_len));
    return row;
}

RelRow ScanRows::rel_row(std::size_t i) const {
    return RelRow{std::string(rel(i)), file_row(i), m_rows[i].node_id, m_rows[i].committed_seq};
}

std::optional<std::size_t> ScanRows::find(std::string_view rel) const {
    const auto at = std::lower_bound(m_rows.begin(), m_rows.end(), rel,
                                     [&](const Row& r, std::string_view key) { return text(r.rel_at, r.rel_len) < key; });
    if (at == m_rows.end() || text(at->rel_at, at->rel_len) != rel) return std::nullopt;
    return static_cast<std::size_t>(at - m_rows.begin());
}

}  // namespace velorn::core::sync
