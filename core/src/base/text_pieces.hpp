#pragma once
// A long text written in pieces of about a mebibyte: it never needs one buffer of its whole length,
// nor the growing copies one would make on the way.

#include <cstddef>
#include <string>
#include <vector>

namespace velorn {

class TextPieces {
  public:
    static constexpr std::size_t k_piece = std::size_t{1} << 20;

    // The piece being written. Its object stays the same for the life of this one.
    std::string& tail() { return m_tail; }
    // Sets the tail aside as a piece once it is long enough: between writes of whole units (a row).
    void cut_if_full();
    std::size_t size() const { return m_before + m_tail.size(); }
    // The pieces in order, none empty but a lone one.
    std::vector<std::string> take() &&;
    // The text as one string.
    std::string joined() &&;

  private:
    std::vector<std::string> m_done;
    std::string m_tail;
    std::size_t m_before = 0;  // bytes in m_done
};

}  // namespace velorn
