#pragma once
// The glyph collector of a page's text: the renderer hands it every glyph it shows, in content order,
// and it groups them into runs (one baseline, one size, no large gap), comparing only with the last
// run. It builds no lines and sorts nothing.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velorn::app::ext {

// [a b c d e f]: (x, y) maps to (a·x + c·y + e, b·x + d·y + f).
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

struct GlyphPoint {
    double x = 0, y = 0;
};

struct PdfTextRun {
    std::string text;
    double left = 0;
    double baseline = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
    double font_size = 0;
};

inline constexpr std::size_t k_pdf_text_runs_max = 50'001;
// The text of one page, all runs together: a run that keeps joining glyphs grows no further.
inline constexpr std::size_t k_pdf_text_bytes_max = 8 * 1024 * 1024;

struct PdfTextCollector {
    std::vector<PdfTextRun> runs;
    std::size_t text_bytes = 0;  // of every run's text
};

// The box of a glyph's outline already in page space (x0, y0, x1, y1).
struct GlyphBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One glyph: its Unicode text (none: ignored), the current transform, the glyph transform, and its
// outline's points in glyph space (null: no outline, as for Type 3 glyphs; empty: an empty outline),
// or, from a renderer that places outlines itself, the outline's box in page space.
void collect_glyph(PdfTextCollector& collector, std::optional<std::string> text, const Affine& transform,
                   const Affine& glyph_transform, const std::vector<GlyphPoint>* outline,
                   const GlyphBox* page_box = nullptr);

// The page's text items: runs whose text is not only white space, as {str, x, y, w, h, fontSize,
// baseline}, numbers rounded to two decimals (null when not finite).
nlohmann::ordered_json pdf_text_items(const PdfTextCollector& collector);

}  // namespace velorn::app::ext
