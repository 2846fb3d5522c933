#include "app/src/link/media/screen/nv12_convert_avx2.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Only these functions are built for AVX2: the rest of the program runs on any x86-64.
#define VL_AVX2 __attribute__((target("avx2")))

namespace velorn::app::link::media::screen {
namespace {

// 8 pixels as 16-bit pairs in each 32-bit lane: (blue, red) and (green, unused).
struct Words {
    __m256i br, gx;
};

VL_AVX2 inline Words words_of(const std::uint8_t* p) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i low = _mm256_set1_epi32(0x00ff00ff);
    return {_mm256_and_si256(px, low), _mm256_and_si256(_mm256_srli_epi32(px, 8), low)};
}

// Multipliers of the low and the high 16-bit half of each 32-bit lane, for _mm256_madd_epi16.
VL_AVX2 inline __m256i factors(int low, int high) {
    return _mm256_set1_epi32(static_cast<int>(std::uint32_t{static_cast<std::uint16_t>(low)} |
                                              std::uint32_t{static_cast<std::uint16_t>(high)} << 16));
}

// Luma of 8 pixels, one 32-bit lane each: ((47 R + 157 G + 16 B + 128) >> 8) + 16 in one shift.
VL_AVX2 inline __m256i luma8(const Words& w) {
    const __m256i sum =
        _mm256_add_epi32(_mm256_madd_epi16(w.br, factors(16, 47)), _mm256_madd_epi16(w.gx, factors(157, 0)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

// Packing works within 128-bit halves: 4-byte groups come out in the order 0 2 4 6 1 3 5 7.
VL_AVX2 inline __m256i in_order(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 luma bytes of one row from four groups of 8 pixels.
VL_AVX2 inline __m256i luma32(const Words* w) {
    return in_order(_mm256_packus_epi16(_mm256_packs_epi32(luma8(w[0]), luma8(w[1])),
                                        _mm256_packs_epi32(luma8(w[2]), luma8(w[3]))));
}

// One chroma value of block means held as (blue, red) and (green, unused) pairs:
// ((kb B + kr R + kg G + 128) >> 8) + 128 as one arithmetic shift (it floors negative sums).
VL_AVX2 inline __m256i chroma_of(__m256i br_mean, __m256i gx_mean, int kb, int kr, int kg) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br_mean, factors(kb, kr)),
                                         _mm256_madd_epi16(gx_mean, factors(kg, 0)));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128 + (128 << 8))), 8);
}

// Cb | Cr << 8 of the 8 blocks of 16 columns (two groups of 8 pixels, top and bottom rows), one
// 32-bit lane each, in the block order 0 1 4 5 2 3 6 7.
VL_AVX2 inline __m256i chroma8(const Words& t0, const Words& b0, const Words& t1, const Words& b1) {
    const __m256i two = _mm256_set1_epi16(2);
    // Column sums of each half (at most 510), then neighbours added as whole lanes: each half sums
    // to at most 1,020 and never carries into the next.
    const __m256i br = _mm256_hadd_epi32(_mm256_add_epi16(t0.br, b0.br), _mm256_add_epi16(t1.br, b1.br));
    const __m256i gx = _mm256_hadd_epi32(_mm256_add_epi16(t0.gx, b0.gx), _mm256_add_epi16(t1.gx, b1.gx));
    const __m256i br_mean = _mm256_srli_epi16(_mm256_add_epi16(br, two), 2);
    const __m256i gx_mean = _mm256_srli_epi16(_mm256_add_epi16(gx, two), 2);
    const __m256i cb = chroma_of(br_mean, gx_mean, 112, -26, -86);
    const __m256i cr = chroma_of(br_mean, gx_mean, -10, 112, -102);
    return _mm256_or_si256(cb, _mm256_slli_epi32(cr, 8));
}

}  // namespace

bool nv12_avx2_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

VL_AVX2 void nv12_pair_columns_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y0,
                                    std::uint8_t* y1, std::uint8_t* uv, std::size_t columns) {
    for (std::size_t x = 0; x + 32 <= columns; x += 32) {
        Words t[4], b[4];
        for (int k = 0; k < 4; ++k) {
            t[k] = words_of(top + 4 * x + 32 * k);
            b[k] = words_of(bottom + 4 * x + 32 * k);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32(t));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32(b));
        const __m256i uv32 =
            in_order(_mm256_packus_epi32(chroma8(t[0], b[0], t[1], b[1]), chroma8(t[2], b[2], t[3], b[3])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), uv32);
    }
}

}  // namespace velorn::app::link::media::screen

#else

namespace velorn::app::link::media::screen {

bool nv12_avx2_supported() { return false; }

void nv12_pair_columns_avx2(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
                            std::uint8_t*, std::size_t) {}

}  // namespace velorn::app::link::media::screen

#endif
