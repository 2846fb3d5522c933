#pragma once
// One PDF parsed from its bytes (poppler's core classes) and the page operations on it: the
// information record, a page rendered to PNG or lossless WebP, and the page's positioned text.
// Blocking and CPU-bound: called on the PDF job threads only. Nothing parsed outlives the job.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

struct RenderedPage {
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Documents with more pages are refused ("too_large").
inline constexpr int k_pdf_pages_max = 100'000;
// Documents that declare more objects are refused ("too_large") before poppler sizes its table of
// them: a few bytes may name an object number in the tens of millions, a gigabyte of entries.
inline constexpr std::uint64_t k_pdf_objects_max = 4'194'304;

// The most objects the bytes declare anywhere: one past the largest "N G obj", a trailer's or cross-
// reference stream's /Size, a cross-reference subsection's or /Index range's end. A loose scan of all
// the bytes (streams included, as poppler's repair scans them), saturating.
std::uint64_t pdf_declared_objects(std::string_view bytes);

class PdfDocument {
  public:
    // "pdf_encrypted" when the password does not open it, "too_large" past k_pdf_pages_max pages or
    // k_pdf_objects_max objects, "pdf_invalid" for anything else that fails. `bytes` must outlive the document.
    static BridgeResult<std::unique_ptr<PdfDocument>> load(const std::string& bytes,
                                                           const std::optional<std::string>& password);
    ~PdfDocument();

    // {pages, encrypted:false, title, pageSizes}; reads the cancel flag between pages.
    BridgeResult<nlohmann::ordered_json> info(const std::atomic<bool>& cancel);
    BridgeResult<RenderedPage> render_page(std::uint64_t page, float scale, std::optional<float> max_width, bool webp,
                                           const std::atomic<bool>& cancel);
    // Reads the cancel flag while the page's content is interpreted, as the renderer does.
    BridgeResult<nlohmann::ordered_json> page_text(std::uint64_t page, const std::atomic<bool>& cancel);

    struct Impl;

  private:
    explicit PdfDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The document information title from its raw bytes: UTF-16BE after FE FF, else UTF-8 when valid,
// else Latin-1; none when empty after trimming white space.
std::optional<std::string> pdf_title_text(const std::string& raw);

// The page's display size in points from its boxes and rotation (crop box within the media box; an
// empty area counts as A4 portrait).
struct PdfBox {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::pair<float, float> pdf_display_size(const PdfBox& media, const PdfBox& crop, int rotate);

// The scale a page renders at: the given one within (0, 8], the width limit, the 40-megapixel limit,
// at least 0.01.
float pdf_render_scale(float width, float height, float scale, std::optional<float> max_width);

}  // namespace velorn::app::ext
