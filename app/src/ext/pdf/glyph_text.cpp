#include "app/src/ext/pdf/glyph_text.hpp"

#include <cmath>
#include <limits>

#include "core/src/base/utf8.hpp"

namespace velorn::app::ext {
namespace {

// min and max that ignore a NaN operand.
double min_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
double max_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

Affine multiply(const Affine& t, const Affine& g) {
    return {t.a * g.a + t.c * g.b, t.b * g.a + t.d * g.b, t.a * g.c + t.c * g.d,
            t.b * g.c + t.d * g.d, t.a * g.e + t.c * g.f + t.e, t.b * g.e + t.d * g.f + t.f};
}

nlohmann::ordered_json rounded(double v) {
    const double r = std::round(v * 100.0) / 100.0;  // halves away from zero
    if (!std::isfinite(r)) return nullptr;
    return r;
}

bool blank_text(const std::string& s) { return trim_unicode_space(s).empty(); }

}  // namespace

void collect_glyph(PdfTextCollector& collector, std::optional<std::string> text, const Affine& transform,
                   const Affine& glyph_transform, const std::vector<GlyphPoint>* outline, const GlyphBox* page_box) {
    if (!text) return;
    auto& runs = collector.runs;
    if (runs.size() > k_pdf_text_runs_max - 1) return;
    // One blank may be added before the glyph's text.
    if (collector.text_bytes + text->size() + 1 > k_pdf_text_bytes_max) return;
    const Affine m = multiply(transform, glyph_transform);
    const double x = m.e, y = m.f;
    const double s = 1000.0 * std::sqrt(m.c * m.c + m.d * m.d);

    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool have_box = false;
    if (outline) {
        if (!outline->empty()) {
            x0 = y0 = std::numeric_limits<double>::infinity();
            x1 = y1 = -std::numeric_limits<double>::infinity();
            for (const auto& p : *outline) {
                const double px = m.a * p.x + m.c * p.y + m.e, py = m.b * p.x + m.d * p.y + m.f;
                x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
            }
        }
        const double w = x1 - x0, h = y1 - y0;
        have_box = std::isfinite(w) && w > 0 && std::isfinite(h);
    } else if (page_box) {
        x0 = page_box->x0, y0 = page_box->y0, x1 = page_box->x1, y1 = page_box->y1;
        const double w = x1 - x0, h = y1 - y0;
        have_box = std::isfinite(w) && w > 0 && std::isfinite(h);
    }
    if (!have_box) {
        x0 = x, x1 = x + 0.5 * s, y0 = y - s, y1 = y;
    }

    if (!runs.empty()) {
        PdfTextRun& last = runs.back();
        const double big = max_nan(s, last.font_size);
        const double gap = x - last.right;
        const bool joins = std::abs(last.baseline - y) < 0.3 * big && gap < 1.2 * s &&
                           std::abs(last.font_size - s) < 0.2 * big && gap > -0.5 * s;
        if (joins) {
            const std::size_t before = last.text.size();
            if (gap > 0.25 * s && (last.text.empty() || last.text.back() != ' ') && *text != " ") last.text += ' ';
            last.text += *text;
            collector.text_bytes += last.text.size() - before;
            last.right = max_nan(last.right, x1);
            last.top = min_nan(last.top, y0);
            last.bottom = max_nan(last.bottom, y1);
            return;
        }
    }
    collector.text_bytes += text->size();
    runs.push_back(PdfTextRun{std::move(*text), min_nan(x0, x), y, x1, y0, max_nan(y1, y), s});
}

nlohmann::ordered_json pdf_text_items(const PdfTextCollector& collector) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& r : collector.runs) {
        if (blank_text(r.text)) continue;
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["str"] = r.text;
        item["x"] = rounded(r.left);
        item["y"] = rounded(r.top);
        item["w"] = rounded(r.right - r.left);
        item["h"] = rounded(r.bottom - r.top);
        item["fontSize"] = rounded(r.font_size);
        item["baseline"] = rounded(r.baseline);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace velorn::app::ext
