#pragma once
// The most one listing may hold: a server, a peer or a small compressed archive can name entries
// without end, and every one kept costs memory here and in the page (or, unpacked, a file).

#include <cstddef>

namespace velorn {

struct ListingLimits {
    std::size_t entries = 200'000;
    std::size_t name_bytes = std::size_t{64} << 20;
};

// Counts a listing's entries and the bytes of their names against its limits.
class ListingTally {
  public:
    explicit ListingTally(const ListingLimits& limits) : m_limits(limits) {}

    // One entry more, with a name of `name_bytes`; false (nothing counted) when it would pass either
    // limit.
    bool add(std::size_t name_bytes) {
        if (m_entries >= m_limits.entries || name_bytes > m_limits.name_bytes - m_name_bytes) return false;
        ++m_entries;
        m_name_bytes += name_bytes;
        return true;
    }
    const ListingLimits& limits() const { return m_limits; }

  private:
    ListingLimits m_limits;
    std::size_t m_entries = 0;
    std::size_t m_name_bytes = 0;
};

}  // namespace velorn
