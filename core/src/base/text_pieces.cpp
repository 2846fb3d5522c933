#include "core/src/base/text_pieces.hpp"

namespace velorn {

// A unit that crosses the mark goes on in the same piece: room for it is kept past the mark. The first
// piece grows as it is written, so a short text takes no more than its length.
constexpr std::size_t k_room = TextPieces::k_piece + TextPieces::k_piece / 8;

void TextPieces::cut_if_full() {
    if (m_tail.size() < k_piece) return;
    m_before += m_tail.size();
    const PieceFate fate = m_out ? m_out(m_tail) : PieceFate::Kept;
    if (fate == PieceFate::Kept) {
        m_out = nullptr;
        m_done.push_back(std::move(m_tail));
    }
    m_tail = std::string();
    m_tail.reserve(k_room);
}

std::vector<std::string> TextPieces::take() && {
    if (!m_tail.empty() || m_done.empty()) m_done.push_back(std::move(m_tail));
    m_before = 0;
    return std::move(m_done);
}

std::string TextPieces::joined() && {
    if (m_done.empty()) return std::move(m_tail);
    std::string out;
    out.reserve(size());
    for (const auto& piece : m_done) out += piece;
    out += m_tail;
    return out;
}

}  // namespace velorn
