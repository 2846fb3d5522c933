#pragma once
// BGRA pictures to tight NV12 with fixed-point BT.709 limited-range arithmetic (luma 16..235, chroma
// 16..240). Pictures of 640 x 480 and more are cut into bands of row pairs converted at once on the
// shared band pool. Rows go 32 columns at once where the processor runs AVX2, else 16 with SSE2;
// every form gives the same bytes. No state is kept between calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velorn::app::link::media::screen {

class BandPool;

// Bytes of a tight NV12 picture of width x height, each rounded down to even.
std::size_t nv12_size(std::uint32_t width, std::uint32_t height);

// How many bands a picture is cut into: 1 below 640 x 480 (of the even size), else `pool_threads`.
std::size_t nv12_band_count(std::uint32_t width, std::uint32_t height, std::size_t pool_threads);

// Bands of row pairs [first, first + count): ceil(pairs / bands) each, only the last shorter.
std::vector<std::pair<std::size_t, std::size_t>> nv12_bands(std::size_t pairs, std::size_t bands);

// The instruction-set forms of the row conversion, each giving the same bytes.
enum class Nv12Simd { none, sse2, avx2 };

// The forms this processor runs, plainest first; conversions use the last.
std::vector<Nv12Simd> nv12_simd_forms();

// Converts the row pairs [first_pair, first_pair + pairs) of a picture `w` pixels wide (even): source
// rows 2i and 2i + 1, luma rows 2i and 2i + 1 at `luma` (2 * pairs * w bytes, the band's own), chroma
// row i at `chroma` (pairs * w bytes, Cb then Cr).
void nv12_rows_convert(const std::uint8_t* src, std::size_t stride, std::uint8_t* luma, std::uint8_t* chroma,
                       std::size_t pairs, std::size_t first_pair, std::size_t w);
// The same in the given form, one of nv12_simd_forms().
void nv12_rows_convert(const std::uint8_t* src, std::size_t stride, std::uint8_t* luma, std::uint8_t* chroma,
                       std::size_t pairs, std::size_t first_pair, std::size_t w, Nv12Simd form);

// Converts one picture (pixel (x, y) at y * stride + 4 * x: blue, green, red, unused) into `dst`.
// Pictures under 2 x 2, a destination shorter than nv12_size() or a source shorter than
// stride * (h - 1) + 4 * w write nothing. An odd last column or row is not used.
void bgra_to_nv12(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst, BandPool& pool);

// The process's band pool: one thread per logical processor, at most 8 (2 when the count is unknown).
BandPool& nv12_band_pool();

}  // namespace velorn::app::link::media::screen
