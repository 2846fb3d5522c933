// The listing's order without a comparison of strings: each entry's sort key is cut into 7-byte
// pieces, read as one number with the key's remaining length (at most 8) in its low byte, so numbers
// compare as the keys' bytes do. Entries are sorted by the piece after the prefix every key shares;
// only a run of entries whose pieces are equal is sorted again by the next piece, and a run of equal
// keys by the order the entries were added. The array sorted holds 16-byte slots, not strings.

#include "core/src/link/chan/fs/folder_listing.hpp"

#include <algorithm>
#include <span>

#include "core/src/base/utf8.hpp"

namespace velorn::core::link::chan::fs {
namespace {

struct SortSlot {
    std::uint64_t piece = 0;
    std::uint32_t row = 0;
};

constexpr std::size_t k_piece_bytes = 7;

std::uint64_t key_piece(std::string_view key, std::size_t depth) {
    const std::size_t rest = depth < key.size() ? key.size() - depth : 0;
    const std::size_t take = std::min(rest, k_piece_bytes);
    std::uint64_t piece = 0;
    for (std::size_t k = 0; k < take; ++k)
        piece |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[depth + k])) << (56 - 8 * k);
    return piece | std::min<std::size_t>(rest, k_piece_bytes + 1);
}

// A piece whose length byte says the key ended in it.
bool key_ended(std::uint64_t piece) { return (piece & 0xFF) <= k_piece_bytes; }

// Sorts `run`, whose keys agree in their first `depth` bytes, by the rest of the keys; the pieces at
// `depth` are already in the slots.
void sort_slots(std::span<SortSlot> run, std::size_t depth, const std::vector<std::string_view>& keys) {
    const bool one_piece = std::ranges::all_of(run, [&](const SortSlot& s) { return s.piece == run.front().piece; });
    if (!one_piece) std::ranges::sort(run, {}, &SortSlot::piece);
    for (std::size_t i = 0; i < run.size();) {
        std::size_t j = i + 1;
        while (j < run.size() && run[j].piece == run[i].piece) ++j;
        if (j - i > 1) {
            const auto same = run.subspan(i, j - i);
            if (key_ended(run[i].piece)) {
                std::ranges::sort(same, {}, &SortSlot::row);
            } else {
                for (auto& s : same) s.piece = key_piece(keys[s.row], depth + k_piece_bytes);
                sort_slots(same, depth + k_piece_bytes, keys);
            }
        }
        i = j;
    }
}

// Sorts a group: the first pieces are read after the prefix all its keys share, in the order the
// entries were added (the keys' own order in memory), so only runs of equal pieces read keys at random.
void sort_group(std::span<SortSlot> group, const std::vector<std::string_view>& keys) {
    if (group.empty()) return;
    const std::string_view first = keys[group.front().row];
    std::size_t shared = first.size();
    for (const SortSlot& s : group) {
        const std::string_view k = keys[s.row];
        const std::size_t most = std::min(shared, k.size());
        std::size_t n = 0;
        while (n < most && k[n] == first[n]) ++n;
        shared = n;
    }
    for (auto& s : group) s.piece = key_piece(keys[s.row], shared);
    sort_slots(group, shared, keys);
}

bool needs_lowering(std::string_view name) {
    return std::ranges::any_of(name, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 || (b >= 'A' && b <= 'Z');
    });
}

}  // namespace

void FolderListing::add(std::string_view wire_name, std::uint64_t size, std::uint64_t mtime, bool dir) {
    m_rows.push_back(Row{m_names.size(), static_cast<std::uint32_t>(wire_name.size()), dir, size, mtime});
    m_names.append(wire_name);
}

FsEntry FolderListing::entry(std::size_t i) const {
    const Row& r = m_rows[i];
    return FsEntry{std::string(name(i)), r.size, r.mtime, r.dir};
}

void FolderListing::sort() {
    // Keys: the name itself when lower-casing leaves it as it is, else its lower-case form.
    std::string lowered;
    std::vector<std::pair<std::size_t, std::size_t>> lowered_at(m_rows.size(), {std::string::npos, 0});
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const auto n = name(i);
        if (!needs_lowering(n)) continue;
        const std::size_t at = lowered.size();
        append_utf8_lower(lowered, n);
        lowered_at[i] = {at, lowered.size() - at};
    }
    std::vector<std::string_view> keys(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        keys[i] = lowered_at[i].first == std::string::npos ? name(i)
                                                            : std::string_view(lowered).substr(lowered_at[i].first, lowered_at[i].second);
    }
    // Folders first, each group in the order added, then each group sorted.
    std::vector<SortSlot> slots;
    slots.reserve(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].dir) slots.push_back(SortSlot{0, static_cast<std::uint32_t>(i)});
    const std::size_t folders = slots.size();
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (!m_rows[i].dir) slots.push_back(SortSlot{0, static_cast<std::uint32_t>(i)});
    const std::span all(slots);
    sort_group(all.first(folders), keys);
    sort_group(all.subspan(folders), keys);

    std::vector<Row> sorted;
    sorted.reserve(m_rows.size());
    for (const SortSlot& s : slots) sorted.push_back(m_rows[s.row]);
    m_rows = std::move(sorted);
}

}  // namespace velorn::core::link::chan::fs
