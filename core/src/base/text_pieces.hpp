#pragma once
// A long text written in pieces of about a mebibyte: it never needs one buffer of its whole length,
// nor the growing copies one would make on the way.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velorn {

// What became of a closed piece offered on: taken (sent on), left here, or not wanted by anyone (dropped).
enum class PieceFate { Sent, Kept, Unwanted };
using PieceOut = std::function<PieceFate(std::string& piece)>;

class TextPieces {
  public:
    static constexpr std::size_t k_piece = std::size_t{1} << 20;

    // The piece being written. Its object stays the same for the life of this one.
    std::string& tail() { return m_tail; }
    // Sets the tail aside as a piece once it is long enough: between writes of whole units (a row).
    void cut_if_full();
    // Offers each piece to `out` as it is set aside; those it takes or drops are no longer here. Once it
    // keeps one, the rest stay here too, so the pieces held are always the end of the text.
    void send_to(PieceOut out) { m_out = std::move(out); }
    std::size_t size() const { return m_before + m_tail.size(); }
    // The pieces in order (those not sent on), none empty but a lone one.
    std::vector<std::string> take() &&;
    // The text as one string.
    std::string joined() &&;

  private:
    std::vector<std::string> m_done;
    std::string m_tail;
    std::size_t m_before = 0;  // bytes in m_done and offered on
    PieceOut m_out;
};

}  // namespace velorn
