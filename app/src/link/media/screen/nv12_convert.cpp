#include "app/src/link/media/screen/nv12_convert.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/src/link/media/screen/band_pool.hpp"
#include "app/src/link/media/screen/nv12_convert_avx2.hpp"

namespace velorn::app::link::media::screen {
namespace {

constexpr std::uint64_t k_band_min_area = 640 * 480;
constexpr std::size_t k_band_max_threads = 8;

inline std::uint8_t luma_of(int r, int g, int b) { return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }

}  // namespace

std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
    return std::size_t{width & ~1u} * std::size_t{height & ~1u} * 3 / 2;
}

std::size_t nv12_band_count(std::uint32_t width, std::uint32_t height, std::size_t pool_threads) {
    if (std::uint64_t{width & ~1u} * std::uint64_t{height & ~1u} < k_band_min_area) return 1;
    return std::max<std::size_t>(1, pool_threads);
}

std::vector<std::pair<std::size_t, std::size_t>> nv12_bands(std::size_t pairs, std::size_t bands) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (pairs == 0 || bands == 0) return out;
    const std::size_t size = (pairs + bands - 1) / bands;
    for (std::size_t first = 0; first < pairs; first += size) out.emplace_back(first, std::min(size, pairs - first));
    return out;
}

namespace {

// Columns [x0, w) of one row pair, one 2 x 2 block at a time.
void pair_columns(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y0, std::uint8_t* y1,
                  std::uint8_t* uv, std::size_t x0, std::size_t w) {
    for (std::size_t x = x0; x < w; x += 2) {
        const std::uint8_t* a = top + 4 * x;
        const std::uint8_t* b = bottom + 4 * x;
        y0[x] = luma_of(a[2], a[1], a[0]);
        y0[x + 1] = luma_of(a[6], a[5], a[4]);
        y1[x] = luma_of(b[2], b[1], b[0]);
        y1[x + 1] = luma_of(b[6], b[5], b[4]);
        const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
        const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
        const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
        // >> of a negative sum floors (arithmetic shift), as the coefficients assume.
        uv[x] = static_cast<std::uint8_t>(((-26 * r - 86 * g + 112 * bl + 128) >> 8) + 128);
        uv[x + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * bl + 128) >> 8) + 128);
    }
}

#if defined(__SSE2__)
// The same integer formulas on 16-bit lanes. Luma sums stay below 65,536 (logical shift of the
// wrapped lane); chroma sums lie within +-28,688 (arithmetic shift floors as above).
struct Channels {
    __m128i b, g, r;  // 8 pixels, one 16-bit lane each
};

inline Channels channels_of(const std::uint8_t* p) {
    const __m128i low = _mm_set1_epi32(0xff);
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const auto take = [&](int shift) {
        return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, shift), low), _mm_and_si128(_mm_srli_epi32(p1, shift), low));
    };
    return {take(0), take(8), take(16)};
}

inline __m128i luma8(const Channels& c) {
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(47)), _mm_mullo_epi16(c.g, _mm_set1_epi16(157)));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_slli_epi16(c.b, 4), _mm_set1_epi16(128)));
    return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// Sums of horizontal neighbours: lanes (0, 1), (2, 3), ... as four 32-bit lanes.
inline __m128i pair_sums(__m128i v) {
    return _mm_add_epi32(_mm_and_si128(v, _mm_set1_epi32(0xffff)), _mm_srli_epi32(v, 16));
}

// The block averages of 16 columns of two rows: 8 blocks, one 16-bit lane each.
inline __m128i block_mean(__m128i top0, __m128i bottom0, __m128i top1, __m128i bottom1) {
    const __m128i sums = _mm_packs_epi32(pair_sums(_mm_add_epi16(top0, bottom0)), pair_sums(_mm_add_epi16(top1, bottom1)));
    return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
}

inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short kr, short kg, short kb) {
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(kr)), _mm_mullo_epi16(g, _mm_set1_epi16(kg)));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(kb)), _mm_set1_epi16(128)));
    return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

// 16 columns of one row pair.
inline void pair_columns16(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y0, std::uint8_t* y1,
                           std::uint8_t* uv) {
    const Channels t0 = channels_of(top), t1 = channels_of(top + 32);
    const Channels b0 = channels_of(bottom), b1 = channels_of(bottom + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), _mm_packus_epi16(luma8(t0), luma8(t1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), _mm_packus_epi16(luma8(b0), luma8(b1)));
    const __m128i r = block_mean(t0.r, b0.r, t1.r, b1.r);
    const __m128i g = block_mean(t0.g, b0.g, t1.g, b1.g);
    const __m128i b = block_mean(t0.b, b0.b, t1.b, b1.b);
    const __m128i cb = chroma8(r, g, b, -26, -86, 112);
    const __m128i cr = chroma8(r, g, b, 112, -102, -10);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm_or_si128(cb, _mm_slli_epi16(cr, 8)));
}
#endif

}  // namespace

std::vector<Nv12Simd> nv12_simd_forms() {
    std::vector<Nv12Simd> forms{Nv12Simd::none};
#if defined(__SSE2__)
    forms.push_back(Nv12Simd::sse2);
#endif
    if (nv12_avx2_supported()) forms.push_back(Nv12Simd::avx2);
    return forms;
}

void nv12_rows_convert(const std::uint8_t* src, std::size_t stride, std::uint8_t* luma, std::uint8_t* chroma,
                       std::size_t pairs, std::size_t first_pair, std::size_t w, Nv12Simd form) {
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint8_t* top = src + (2 * (first_pair + i)) * stride;
        const std::uint8_t* bottom = top + stride;
        std::uint8_t* y0 = luma + 2 * i * w;
        std::uint8_t* y1 = y0 + w;
        std::uint8_t* uv = chroma + i * w;
        std::size_t x = 0;
        if (form == Nv12Simd::avx2) {
            x = w & ~std::size_t{31};
            nv12_pair_columns_avx2(top, bottom, y0, y1, uv, x);
        }
#if defined(__SSE2__)
        if (form != Nv12Simd::none)
            for (; x + 16 <= w; x += 16) pair_columns16(top + 4 * x, bottom + 4 * x, y0 + x, y1 + x, uv + x);
#endif
        pair_columns(top, bottom, y0, y1, uv, x, w);
    }
}

void nv12_rows_convert(const std::uint8_t* src, std::size_t stride, std::uint8_t* luma, std::uint8_t* chroma,
                       std::size_t pairs, std::size_t first_pair, std::size_t w) {
    static const Nv12Simd widest = nv12_simd_forms().back();
    nv12_rows_convert(src, stride, luma, chroma, pairs, first_pair, w, widest);
}

void bgra_to_nv12(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst, BandPool& pool) {
    if (width < 2 || height < 2) return;
    const std::size_t w = width & ~1u, h = height & ~1u;
    if (dst.size() < w * h * 3 / 2) return;
    if (src.size() < stride * (h - 1) + 4 * w) return;
    const auto bands = nv12_bands(h / 2, nv12_band_count(width, height, pool.threads()));
    std::uint8_t* luma = dst.data();
    std::uint8_t* chroma = dst.data() + w * h;
    const auto convert = [&](std::size_t k) {
        const auto [first, pairs] = bands[k];
        nv12_rows_convert(src.data(), stride, luma + 2 * first * w, chroma + first * w, pairs, first, w);
    };
    if (bands.size() == 1) {
        convert(0);
        return;
    }
    pool.run(bands.size(), convert);
}

BandPool& nv12_band_pool() {
    static BandPool pool([] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? std::size_t{2} : std::min<std::size_t>(n, k_band_max_threads);
    }());
    return pool;
}

}  // namespace velorn::app::link::media::screen
