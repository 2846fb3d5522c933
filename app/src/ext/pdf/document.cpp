#include "app/src/ext/pdf/document.hpp"

#include <poppler/Annot.h>
#include <poppler/Error.h>
#include <poppler/GfxFont.h>
#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/SplashOutputDev.h>
#include <poppler/Stream.h>
#include <poppler/splash/SplashBitmap.h>
#include <poppler/splash/SplashFont.h>
#include <poppler/splash/SplashPath.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <mutex>

#include "app/src/ext/pdf/glyph_text.hpp"
#include "app/src/ext/pdf/image.hpp"
#include "core/src/base/utf8.hpp"

// Poppler's headers must be the 22.12 this code was written against (its core classes change between
// releases).
#if !__has_include(<poppler/splash/SplashBitmap.h>)
#error "poppler core headers missing: libpoppler-private-dev"
#endif

namespace velorn::app::ext {
namespace {

inline constexpr double k_pixel_limit = 40'000'000.0;
inline constexpr const char* k_too_many_objects = "PDF 4.194.304 nesneden fazlasını bildiriyor";

bool pdf_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool pdf_delimiter(char c) {
    return pdf_space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void poppler_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        globalParams = std::make_unique<GlobalParams>();
        // Poppler reports damage in documents on standard error; the caller's error codes say enough.
        setErrorCallback([](ErrorCategory, Goffset, const char*) {});
    });
}

void append_code_point(std::string& out, Unicode u) {
    char32_t c = u;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    append_utf8(out, c);
}

bool annot_shown(Annot* annot, void*) { return !(annot->getFlags() & Annot::flagHidden); }
bool render_cancelled(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); }

PdfBox box_of(const PDFRectangle* r) { return {r->x1, r->y1, r->x2, r->y2}; }

// Every glyph of a page into the collector, in the page space of an upside-down 72 dpi display. It is
// a Splash device (on a one-bit page) so that each glyph's outline comes from the font it is drawn with.
class GlyphTextDevice final : public SplashOutputDev {
  public:
    GlyphTextDevice(PdfTextCollector& collector, SplashColorPtr paper)
        : SplashOutputDev(splashModeMono1, 4, false, paper), m_collector(collector) {}
    bool interpretType3Chars() override { return false; }
    bool needNonText() override { return false; }

    void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                  CharCode code, int n_bytes, const Unicode* u, int u_len) override {
        const int render = state->getRender();
        if (render == 7) return;  // clip only
        const auto& font = state->getFont();
        const bool type3 = font && font->getType() == fontType3;
        std::optional<std::string> text;
        if (u && u_len > 0 && (!type3 || font->hasToUnicodeCMap())) {
            std::string s;
            for (int i = 0; i < u_len; ++i) append_code_point(s, u[i]);
            text = std::move(s);
        }
        // Drawing the glyph loads its font; its outline, placed at the glyph's origin, gives the box.
        SplashOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, n_bytes, u, u_len);
        std::optional<GlyphBox> box;
        SplashFont* splash_font = (!type3 && render != 3) ? getCurrentFont() : nullptr;
        if (SplashPath* path = splash_font ? splash_font->getGlyphPath(static_cast<int>(code)) : nullptr) {
            double ox = 0, oy = 0;
            state->transform(x - origin_x, y - origin_y, &ox, &oy);
            GlyphBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
            for (int i = 0; i < path->getLength(); ++i) {
                double px = 0, py = 0;
                unsigned char flag = 0;
                path->getPoint(i, &px, &py, &flag);
                b.x0 = std::min(b.x0, ox + px), b.x1 = std::max(b.x1, ox + px);
                b.y0 = std::min(b.y0, oy + py), b.y1 = std::max(b.y1, oy + py);
            }
            if (path->getLength() == 0) b = GlyphBox{ox, oy, ox, oy};
            delete path;
            box = b;
        }
        const double* ctm = state->getCTM();
        const double* tm = state->getTextMat();
        const double size = state->getFontSize() / 1000.0;
        const double h = state->getHorizScaling();
        const Affine t{ctm[0], ctm[1], ctm[2], ctm[3], ctm[4], ctm[5]};
        const Affine g{size * h * tm[0], size * h * tm[1], size * tm[2], size * tm[3], x - origin_x, y - origin_y};
        // Fill-and-stroke text is shown twice.
        const int times = (render == 2 || render == 6) ? 2 : 1;
        for (int i = 0; i < times; ++i) collect_glyph(m_collector, text, t, g, nullptr, box ? &*box : nullptr);
    }

  private:
    PdfTextCollector& m_collector;
};

}  // namespace

struct PdfDocument::Impl {
    std::unique_ptr<PDFDoc> doc;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PdfDocument::~PdfDocument() = default;

BridgeResult<std::unique_ptr<PdfDocument>> PdfDocument::load(const std::string& bytes,
                                                             const std::optional<std::string>& password) {
    poppler_init();
    if (pdf_declared_objects(bytes) > k_pdf_objects_max) return bridge_fail("too_large", k_too_many_objects);
    auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
    const std::string pw = password.value_or("");
    auto doc = std::make_unique<PDFDoc>(stream, std::optional<GooString>(std::in_place, pw),
                                        std::optional<GooString>(std::in_place, pw));
    if (!doc->isOk()) {
        if (doc->getErrorCode() == errEncrypted) return bridge_fail("pdf_encrypted", "PDF şifreli ya da parola yanlış");
        return bridge_fail("pdf_invalid", "PDF okunamadı");
    }
    // The page tree is walked (and each page kept by the parser) up to the page asked for, and the
    // information lists every page: a few bytes may declare millions of them.
    if (doc->getNumPages() > k_pdf_pages_max) return bridge_fail("too_large", "PDF 100.000 sayfadan uzun");
    // What the scan did not see (the repair of a damaged table may find more).
    if (static_cast<std::uint64_t>(doc->getXRef()->getNumObjects()) > k_pdf_objects_max)
        return bridge_fail("too_large", k_too_many_objects);
    auto impl = std::make_unique<Impl>();
    impl->doc = std::move(doc);
    return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(impl)));
}

std::uint64_t pdf_declared_objects(std::string_view bytes) {
    std::uint64_t most = 0;
    const auto note = [&](std::uint64_t n) { most = std::max(most, n); };
    // The integers just before the current token, the later one second.
    std::uint64_t ints[2] = {0, 0};
    std::size_t held = 0;
    const auto push = [&](std::uint64_t n) {
        if (held == 2) ints[0] = ints[1];
        ints[held == 2 ? 1 : held] = n;
        held = std::min<std::size_t>(held + 1, 2);
    };
    enum class After { Other, Size, Index } after = After::Other;
    bool in_index = false, in_xref = false;
    std::optional<std::uint64_t> index_start;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        if (pdf_space(*p)) {
            ++p;
            continue;
        }
        const char* const start = p++;
        bool digits = *start >= '0' && *start <= '9';
        if (*start == '/' || !pdf_delimiter(*start)) {
            while (p < end && !pdf_delimiter(*p)) {
                digits = digits && *p >= '0' && *p <= '9';
                ++p;
            }
        }
        const std::string_view token(start, static_cast<std::size_t>(p - start));
        if (digits) {
            std::uint64_t n = 0;
            for (char d : token) n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<std::uint64_t>(d - '0');
            if (after == After::Size) note(n);
            after = After::Other;
            if (in_index) {
                if (index_start) note(sat_add(*index_start, n));
                index_start = index_start ? std::nullopt : std::optional<std::uint64_t>(n);
                continue;
            }
            // In a cross-reference section, two integers not followed by "f" or "n" head a subsection.
            if (in_xref && held == 2) {
                note(sat_add(ints[0], ints[1]));
                held = 0;
            }
            push(n);
            continue;
        }
        if (token == "[" && after == After::Index) {
            in_index = true;
            index_start.reset();
        } else if (token == "]") {
            in_index = false;
        }
        if (held == 2 && token == "obj") note(sat_add(ints[0], 1));
        if (token == "xref") in_xref = true;
        if (in_xref && held == 2 && token == "trailer") note(sat_add(ints[0], ints[1]));
        if (token == "trailer" || token == "startxref") in_xref = false;
        after = token == "/Size" ? After::Size : token == "/Index" ? After::Index : After::Other;
        held = 0;
    }
    if (in_xref && held == 2) note(sat_add(ints[0], ints[1]));
    return most;
}

std::pair<float, float> pdf_display_size(const PdfBox& media, const PdfBox& crop, int rotate) {
    const double x0 = std::max(std::min(media.x0, media.x1), std::min(crop.x0, crop.x1));
    const double x1 = std::min(std::max(media.x0, media.x1), std::max(crop.x0, crop.x1));
    const double y0 = std::max(std::min(media.y0, media.y1), std::min(crop.y0, crop.y1));
    const double y1 = std::min(std::max(media.y0, media.y1), std::max(crop.y0, crop.y1));
    const float w = static_cast<float>(std::max(x1, x0) - x0);
    const float h = static_cast<float>(std::max(y1, y0) - y0);
    float width, height;
    if (std::abs(w) <= 0.000244140625f || std::abs(h) <= 0.000244140625f) {
        width = 595.2756f, height = 841.8898f;
    } else {
        width = std::max(w, 1.0f), height = std::max(h, 1.0f);
    }
    const int r = ((rotate % 360) + 360) % 360;
    if (r == 90 || r == 270) std::swap(width, height);
    return {width, height};
}

float pdf_render_scale(float width, float height, float scale, std::optional<float> max_width) {
    float s = (std::isfinite(scale) && scale > 0) ? std::min(scale, 8.0f) : 1.0f;
    if (max_width && std::isfinite(*max_width) && *max_width > 0 && *max_width < s * width) s = *max_width / width;
    const double area = static_cast<double>(s * width) * static_cast<double>(s * height);
    if (area > k_pixel_limit) s = static_cast<float>(s * std::sqrt(k_pixel_limit / area));
    return std::max(s, 0.01f);
}

std::optional<std::string> pdf_title_text(const std::string& raw) {
    std::string text;
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFE && static_cast<unsigned char>(raw[1]) == 0xFF) {
        std::vector<char16_t> units;
        for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
            units.push_back(static_cast<char16_t>((static_cast<unsigned char>(raw[i]) << 8) | static_cast<unsigned char>(raw[i + 1])));
        for (std::size_t i = 0; i < units.size(); ++i) {
            const char16_t u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                append_code_point(text, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else {
                append_code_point(text, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
            }
        }
    } else if (is_utf8(raw)) {
        text = raw;
    } else {
        for (unsigned char c : raw) append_code_point(text, c);
    }
    if (trim_unicode_space(text).empty()) return std::nullopt;
    return text;
}

BridgeResult<nlohmann::ordered_json> PdfDocument::info(const std::atomic<bool>& cancel) {
    PDFDoc& doc = *m_impl->doc;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const int pages = doc.getNumPages();
    out["pages"] = pages;
    out["encrypted"] = false;
    auto raw = doc.getDocInfoStringEntry("Title");
    auto title = raw ? pdf_title_text(raw->toStr()) : std::nullopt;
    out["title"] = title ? nlohmann::ordered_json(*title) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json sizes = nlohmann::ordered_json::array();
    for (int i = 1; i <= pages; ++i) {
        if (cancel.load()) return bridge_fail("timeout", "PDF işleme iptal edildi");
        Page* page = doc.getPage(i);
        auto [w, h] = page ? pdf_display_size(box_of(page->getMediaBox()), box_of(page->getCropBox()), page->getRotate())
                           : std::pair<float, float>{595.2756f, 841.8898f};
        nlohmann::ordered_json size = nlohmann::ordered_json::object();
        size["w"] = std::isfinite(w) ? nlohmann::ordered_json(w) : nlohmann::ordered_json(nullptr);
        size["h"] = std::isfinite(h) ? nlohmann::ordered_json(h) : nlohmann::ordered_json(nullptr);
        sizes.push_back(std::move(size));
    }
    out["pageSizes"] = std::move(sizes);
    return out;
}

BridgeResult<RenderedPage> PdfDocument::render_page(std::uint64_t page, float scale, std::optional<float> max_width,
                                                    bool webp, const std::atomic<bool>& cancel) {
    PDFDoc& doc = *m_impl->doc;
    if (page >= static_cast<std::uint64_t>(doc.getNumPages())) return bridge_fail("bad_request", "sayfa yok");
    const int number = static_cast<int>(page) + 1;
    Page* p = doc.getPage(number);
    if (!p) return bridge_fail("pdf_invalid", "PDF okunamadı");
    const auto [w, h] = pdf_display_size(box_of(p->getMediaBox()), box_of(p->getCropBox()), p->getRotate());
    const float s = pdf_render_scale(w, h, scale, max_width);
    if (s * w > 65535.0f || s * h > 65535.0f) return bridge_fail("bad_request", "sayfa çok büyük");
    // An image needs at least one pixel a side.
    const int pw = std::max(1, static_cast<int>(std::floor(s * w)));
    const int ph = std::max(1, static_cast<int>(std::floor(s * h)));

    SplashColor white;
    white[0] = white[1] = white[2] = 255;
    SplashOutputDev out(splashModeRGB8, 4, false, white);
    out.startDoc(&doc);
    doc.displayPageSlice(&out, number, 72.0 * s, 72.0 * s, 0, false, true, false, 0, 0, pw, ph, render_cancelled,
                         const_cast<std::atomic<bool>*>(&cancel), annot_shown, nullptr);
    if (cancel.load()) return bridge_fail("timeout", "PDF işleme iptal edildi");
    SplashBitmap* bitmap = out.getBitmap();
    if (!bitmap) return bridge_fail("error", "görüntü oluşturulamadı");
    const int bw = std::min(bitmap->getWidth(), pw), bh = std::min(bitmap->getHeight(), ph);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(pw) * ph * 4, 255);
    const auto* data = bitmap->getDataPtr();
    for (int y = 0; y < bh; ++y) {
        const auto* row = data + static_cast<std::ptrdiff_t>(y) * bitmap->getRowSize();
        auto* dst = rgba.data() + static_cast<std::size_t>(y) * pw * 4;
        for (int x = 0; x < bw; ++x) {
            dst[x * 4 + 0] = row[x * 3 + 0];
            dst[x * 4 + 1] = row[x * 3 + 1];
            dst[x * 4 + 2] = row[x * 3 + 2];
        }
    }
    auto encoded = webp ? encode_webp_rgba(rgba, pw, ph) : encode_png_rgba(rgba, pw, ph);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return RenderedPage{std::move(*encoded), static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph)};
}

BridgeResult<nlohmann::ordered_json> PdfDocument::page_text(std::uint64_t page, const std::atomic<bool>& cancel) {
    PDFDoc& doc = *m_impl->doc;
    if (page >= static_cast<std::uint64_t>(doc.getNumPages())) return bridge_fail("bad_request", "sayfa yok");
    PdfTextCollector collector;
    SplashColor white;
    white[0] = white[1] = white[2] = 255;
    GlyphTextDevice device(collector, white);
    device.startDoc(&doc);
    doc.displayPage(&device, static_cast<int>(page) + 1, 72.0, 72.0, 0, false, true, false, render_cancelled,
                    const_cast<std::atomic<bool>*>(&cancel), annot_shown, nullptr);
    if (cancel.load()) return bridge_fail("timeout", "PDF işleme iptal edildi");
    return pdf_text_items(collector);
}

}  // namespace velorn::app::ext
